// A certificate authority made afresh for each test run, and a server
// certificate it signs for the names a fake server answers as.
#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

struct TestCertificates {
  std::string ca_pem;     // the authority's certificate, for the client to trust
  std::string cert_pem;   // the server's certificate
  std::string key_pem;    // the server's private key
};

// P-256 keys, SHA-256 signatures, valid from a day ago for a week.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names);

}  // namespace velmora::testing
