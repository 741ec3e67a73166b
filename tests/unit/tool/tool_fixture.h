// Base fixture of the tool tests: a fresh fake device library for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/tool/fake_zuv.h"
#include "tests/unit/tool/tool_run.h"

class tool_test : public testing::Test {
 protected:
  void SetUp() override { fake_zuv::reset(); }

  /// Call names from `init` to `close`, as a list to compare.
  static std::vector<std::string> sequence() { return fake_zuv::call_names(); }
};
