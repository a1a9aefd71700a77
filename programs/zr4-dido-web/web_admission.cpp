/*
 * Decides whether a request may go on before it is served. Check_Host accepts only one Host header
 * that names this server; Authenticate takes Basic credentials and hands them to the verifier
 * pool. While a check runs, the connection is suspended; the pool's callback, run later from
 * Collect or Stop, stores the outcome in the Request and resumes the connection. Refusals are JSON
 * error bodies with WWW-Authenticate or Retry-After added as the status needs.
 */
#include "web_server.h"

#include <sys/socket.h>

#include <cstring>
#include <strings.h>

namespace zr4::web {

namespace {

constexpr const char* NEEDS_PASSWORD = "this panel needs a user name and password";

// A request refused for its credentials: 401 asks for them again, 429 says
// when to come back (Retry-After), 503 that the server is stopping.
Response Refusal(unsigned status, int retry_after_s, const std::string& message)
{
    Response response = Error_Response(status, message);
    if (status == MHD_HTTP_UNAUTHORIZED) {
        response.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"zr4-dido\"");
    }
    // 0 adds no Retry-After; every 401 here passes 0.
    if (retry_after_s > 0) {
        response.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retry_after_s));
    }
    return response;
}

std::string Wait_Message(int seconds)
{
    return "too many failed logins from this address; try again in " + std::to_string(seconds) +
           " s";
}

MHD_Result Count_Host(void* count, MHD_ValueKind /*kind*/, const char* key, const char* /*value*/)
{
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        // MHD calls this once per request header; the name is compared without case, and MHD_YES
        // keeps the walk going to the last header.
        ++*static_cast<int*>(count);
    }
    return MHD_YES;
}

} // namespace

unsigned Web_Server::Check_Host(MHD_Connection* connection, const char* version,
                                std::string& message)
{
    int count = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Count_Host, &count);
    // Counting rather than looking the header up catches a request that sends Host twice.
    if (count == 0) {
        // HTTP/1.0 may leave it out (no browser does), HTTP/1.1 may not.
        if (std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0) {
            return 0;
        }
        message = "HTTP/1.1 needs a Host header";
        return MHD_HTTP_BAD_REQUEST;
    }
    if (count > 1) {
        message = "more than one Host header";
        return MHD_HTTP_BAD_REQUEST;
    }
    const std::string host = Header_Of(connection, MHD_HTTP_HEADER_HOST);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    const int fd = Socket_Of(connection);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        // When the socket or getsockname fails, Is_Our_Host gets a zeroed local address.
        local = sockaddr_storage{};
    }
    if (Is_Our_Host(host, local, port_, !config_.tls_cert.empty(), config_.server_names)) {
        return 0;
    }
    constexpr std::size_t SHOWN = 260;
    // The echoed name is cut to 260 bytes so the error body stays bounded whatever the client
    // sends.
    message = "this server does not answer to the name '" + host.substr(0, SHOWN) + "'";
    return MHD_HTTP_MISDIRECTED_REQUEST;
}

MHD_Result Web_Server::Authenticate(MHD_Connection* connection,
                                    const std::shared_ptr<Request>& request)
{
    const char* header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // IPv6 clients are limited per /64; a connection without address info gets the empty key.
    const std::string address = Address_Key(info != nullptr ? info->client_addr : nullptr);
    const Millis now = protocol::Monotonic_Ms();
    // An address that has to wait gets no check, not even of the right
    // password; credentials that are not sound count as a wrong password.
    const int wait = header != nullptr ? verifier_->Wait_For(address, now) : 0;
    if (wait > 0) {
        return Send(connection, Refusal(MHD_HTTP_TOO_MANY_REQUESTS, wait, Wait_Message(wait)));
    }
    auto credentials = std::make_unique<Credentials>();
    if (header == nullptr || !Parse_Basic(header, *credentials)) {
        if (header != nullptr) {
            // Only a header that is present but malformed is counted; a request with no header
            // just gets 401 asking for credentials.
            verifier_->Failed(address, now);
        }
        return Send(connection, Refusal(MHD_HTTP_UNAUTHORIZED, 0, NEEDS_PASSWORD));
    }
    // Held weakly, so a connection closed while its check waits does not keep its Request alive.
    const auto checked =
        [this, weak = std::weak_ptr<Request>(request)](const Verifier_Pool::Outcome& outcome) {
            const std::shared_ptr<Request> r = weak.lock();
            if (!r) {
                return; // the connection has gone
            }
            using Verdict = Verifier_Pool::Verdict;
            if (outcome.verdict == Verdict::good) {
                r->authorized = true;
            } else if (outcome.verdict == Verdict::bad) {
                r->response = Refusal(MHD_HTTP_UNAUTHORIZED, 0, NEEDS_PASSWORD);
            } else if (outcome.verdict == Verdict::wait) {
                r->response = Refusal(MHD_HTTP_TOO_MANY_REQUESTS, outcome.retry_after_s,
                                      Wait_Message(outcome.retry_after_s));
            } else {
                r->response = Refusal(MHD_HTTP_SERVICE_UNAVAILABLE, 0, "zr4-dido-web is stopping");
            }
            // ready is set only when a refusal was stored in response; a good verdict leaves it
            // false so the request goes on.
            r->ready = !r->authorized;
            r->waiting = false;
            Resume(r->connection);
        };
    // On refusal the callback is never called, so the answer is sent here, telling the client to
    // retry after 1 s.
    if (!verifier_->Submit(address, std::move(credentials), checked, now)) {
        return Send(connection, Refusal(MHD_HTTP_TOO_MANY_REQUESTS, 1,
                                        "too many password checks at once from this address"));
    }
    // The callback cannot run before this point: it runs only from Collect or Stop, on this same
    // loop.
    request->waiting = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

} // namespace zr4::web
