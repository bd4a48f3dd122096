#pragma once
#include <stdexcept>
#include <string>

namespace ov_client {

// Any failed exchange with the server: a transport failure, or an HTTP status error.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server answered with a status from 400 to 599; carries the response.
class HttpStatusError : public RequestError {
  public:
    HttpStatusError(std::string description, long status, std::string url, std::string body)
        : RequestError(std::move(description)),
          status_(status),
          url_(std::move(url)),
          body_(std::move(body)) {}
    long status() const { return status_; }
    const std::string& url() const { return url_; }
    const std::string& body() const { return body_; }

  private:
    long status_;
    std::string url_;
    std::string body_;
};

// The server's answer could not be read as what the operation expects (not JSON, not a count).
class ResponseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace ov_client
