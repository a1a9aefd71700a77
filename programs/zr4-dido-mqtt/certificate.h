// A broker's certificate, in words, for the log line of a failed TLS
// handshake (libmosquitto itself says only "A TLS error occurred.").
#pragma once

#include <string>

struct ssl_st;

namespace zr4::mqtt {

// What is wrong with the certificate the broker sent on `ssl`: the chain's
// fault as OpenSSL's verification names it or, when the chain is sound
// (libmosquitto's own host name check said no), the names it is for; ""
// when nothing is known to be wrong with it.
std::string Certificate_Problem(const ssl_st* ssl, const std::string& host);

} // namespace zr4::mqtt
