// Owning a file descriptor: closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace veydra {

// Declaring the moves rules out copying, so two objects never close the same number.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this check a self-move would close the descriptor and leave -1.
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close, or the destructor after one, do nothing.
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

}  // namespace veydra
