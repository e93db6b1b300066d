#pragma once

// How one call failed, as the HTTP layer saw it: the service's seam throws it, the retry rules of a
// batch read it.
namespace vellumia {

// How a transfer failed below HTTP. The worker maps its HTTP library's codes onto these.
enum class TransportFailure {
    None,             // an answer's status line came; `FailedAttempt::http_status` holds it
    Refused,          // nothing listened at the address
    Reset,            // the connection was reset or closed before an answer began
    NameNotResolved,  // the host (or proxy) name did not resolve
    TlsHandshake,     // the TLS handshake failed (not a certificate that failed verification)
    TimedOut,         // connecting or waiting for data took too long
    Aborted,          // we cut it ourselves: Stop or the window closing
    Other,
};

// One failed attempt as far as retrying cares.
struct FailedAttempt {
    // The answer's status; 0 when no answer began. A status with a transport failure beside it is
    // an answer that broke off midway.
    int http_status = 0;
    TransportFailure transport = TransportFailure::None;
    // Whether the request had left whole before the failure: its headers and every byte of its
    // body, streamed or not. A time-out or a closed connection after that may have been carried
    // out, and billed.
    bool request_sent = false;
};

}  // namespace vellumia
