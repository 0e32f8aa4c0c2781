#pragma once
// The two ways a speaker call fails: the device refused it (with its UPnP code, empty
// when the device gave none), or it never answered properly. Messages are translated.

#include <stdexcept>
#include <string>

namespace elvoria::sonos {

class UpnpError : public std::runtime_error {
  public:
    UpnpError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

  private:
    std::string code_;
};

class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace elvoria::sonos
