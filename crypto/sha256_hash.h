// The device's hash test: SHA-256 over the bytes accumulated since the last init. The hash of the
// crypto interface is all it needs: init, update, and a digest after which the hash goes on.
#pragma once

#include "crypto/crypto.h"

namespace zuv {

using sha256_hash = crypto::sha256;

}  // namespace zuv
