/*
 * Turns the certificate a broker sent on a TLS session into one sentence for the log.
 * Certificate_Problem takes the leaf from the peer chain. It reports OpenSSL's verify result
 * first, with the leaf's subject and issuer, and then checks the host as an IP address and as a
 * DNS name. The helpers render names and the subjectAltName extension into a memory BIO, which
 * Bio_Text reads out and frees.
 */
#include "certificate.h"

#include <algorithm>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zr4::mqtt {

namespace {

std::string Bio_Text(BIO* out)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The memory BIO's data is not NUL-terminated, so the length bounds the copy; null data or a
    // negative size gives "".
    std::string text(data != nullptr && size > 0 ? data : "",
                     static_cast<std::size_t>(std::max(size, 0L)));
    // Bio_Text takes ownership of the BIO it is handed, so callers must not use it afterwards.
    BIO_free(out);
    return text;
}

std::string Name_Text(const X509_NAME* name)
{
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE);
    return Bio_Text(out);
}

// The names a certificate is for: its subjectAltName, or its subject.
std::string Names_Of(X509* cert)
{
    const int at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (at < 0) {
        return Name_Text(X509_get_subject_name(cert));
    }
    BIO* out = BIO_new(BIO_s_mem());
    X509V3_EXT_print(out, X509_get_ext(cert, at), 0, 0);
    return Bio_Text(out);
}

bool Is_For(X509* cert, const std::string& host)
{
    // An address literal is matched against the certificate's IP entries; any other host fails
    // that test and is matched as a DNS name.
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1 ||
           X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

} // namespace

std::string Certificate_Problem(const SSL* ssl, const std::string& host)
{
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain == nullptr || sk_X509_num(chain) == 0) {
        return "";
    }
    X509* cert = sk_X509_value(chain, 0);
    const long error = SSL_get_verify_result(ssl);
    // X509_V_ERR_UNSPECIFIED is passed on to the host check, just as X509_V_OK is.
    if (error != X509_V_OK && error != X509_V_ERR_UNSPECIFIED) {
        return "the broker's certificate is not trusted: " +
               std::string(X509_verify_cert_error_string(error)) + " (certificate " +
               Name_Text(X509_get_subject_name(cert)) + ", issued by " +
               Name_Text(X509_get_issuer_name(cert)) + ")";
    }
    if (!Is_For(cert, host)) {
        return "the broker's certificate is not for " + host + " (it is for " + Names_Of(cert) +
               ")";
    }
    return "";
}

} // namespace zr4::mqtt
