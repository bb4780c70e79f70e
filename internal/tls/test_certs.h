// Certificates made at run time for the tests: a CA, certificates it signs, self-signed
// ones, each with the names and dates a case needs. EC P-256 keys, so making them is quick.
#pragma once

#include <string>
#include <vector>

namespace vx::tls::testing {

struct CertSpec {
  std::string commonName = "vexlor test";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  long notBeforeDays = -1;  // relative to now
  long notAfterDays = 30;
};

struct KeyedCert {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "vexlor test CA");
  const std::string& certPem() const { return ca_.certPem; }
  KeyedCert issue(const CertSpec& want) const;

 private:
  KeyedCert ca_;
};

KeyedCert selfSigned(const CertSpec& want);

// Writes text to dir/name and returns the path.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace vx::tls::testing
