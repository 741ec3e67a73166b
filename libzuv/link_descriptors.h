// The descriptors of this process's open links, released in every child it forks: a child that
// kept a copy would hold the TCP connection or the serial line's lock after the parent closed it,
// so the device would look busy to everyone until the child exits. Programs that draw from the
// device in any thread (through the OpenSSL provider) fork whenever they like. Linux only: Windows
// has no fork.
#pragma once

#include <cstddef>

namespace zuv {

/// How many links a process may hold open at once: as many as descriptors under the usual limit.
inline constexpr size_t max_open_links = 1024;

/// Enters `fd`, a link's descriptor just made, into the registry: from now on a child forked from
/// this process finds /dev/null under its number. False when the registry is full.
bool register_link_descriptor(int fd);

/// Closes a link's descriptor and takes it out of the registry. The number is pointed at /dev/null
/// first, so a fork at any moment of this never lets a child release a file that took the number.
void close_link_descriptor(int fd);

}  // namespace zuv
