// Where a test may change firewall rules without touching the machine's own network.
#pragma once

namespace veydra::test {

// True only inside the network namespace that tests/support/private-netns made for this
// process (its inode is in VEYDRA_PRIVATE_NETNS), and only when that namespace is provably
// not the machine's initial one.
bool in_private_network_namespace();

}  // namespace veydra::test
