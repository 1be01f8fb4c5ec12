#pragma once
// Key material for CreateKeyPair, made with OpenSSL: a private key in PEM,
// the public key in OpenSSH form and EC2's fingerprint of the pair.
#include <string>

namespace qvn::sandbox::ec2 {

struct KeyMaterial {
  std::string private_pem;  // "-----BEGIN RSA PRIVATE KEY-----..." for rsa
  std::string public_key;   // "ssh-rsa AAAA..."
  std::string fingerprint;  // rsa: SHA-1 of the PKCS#8 DER, colon hex; ed25519: SHA-256, base64
};

// `type` is "rsa" (2048 bits) or "ed25519"; throws std::runtime_error when
// OpenSSL fails.
KeyMaterial make_key_material(const std::string& type);

}  // namespace qvn::sandbox::ec2
