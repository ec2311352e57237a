#pragma once

#include <string_view>

namespace installer::host {

// The PEM certificate code must chain to for "anchor apple generic". It is compiled in: the
// build setting VELMORA_TRUST_ANCHOR names it (library velmora_trust_anchor); test programs
// link velmora_test_trust_anchor instead, whose anchor is the root of the test PKI the build
// generates.
std::string_view TrustAnchorPem();

}  // namespace installer::host
