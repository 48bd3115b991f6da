/*
 * Frames control-socket messages as a 4-byte big-endian length followed by a binary property list,
 * for both the sending and the receiving side. EncodeMessage serializes a message and adds the
 * header; SendMessage writes the whole frame to a blocking socket. ReceiveMessage reads the header
 * and then exactly that many bytes. MessageDecoder does the same incrementally over bytes given to
 * append, and stays failed after its first bad frame. Sizes are capped at kMaxMessageSize both
 * when encoding and when decoding.
 */
#include "platform/launchd/protocol.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/core/root_path.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {

namespace {

// Most significant byte first; for example, 00 00 01 02 gives 258.
uint32_t ReadLength(const uint8_t* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

HVError ProtocolError(std::string description) {
  return HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EPROTO, std::move(description));
}

}  // namespace

std::string SocketPath() { return RootPath("/var/run/launchd.sock"); }

std::optional<Data> EncodeMessage(const Value& message, HVError* error) {
  std::optional<Data> body = plist::Serialize(message, plist::Format::Binary, error);
  if (!body) return std::nullopt;
  // The cap is checked before framing, so the size always fits the 32-bit header without
  // truncation.
  if (body->size() > kMaxMessageSize) {
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), EMSGSIZE,
                                               "The launchd message is too large."));
    return std::nullopt;
  }
  const auto size = static_cast<uint32_t>(body->size());
  // For example, a 300-byte body gets the header 00 00 01 2C.
  Data framed{uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  framed.insert(framed.end(), body->begin(), body->end());
  return framed;
}

std::optional<Value> MessageDecoder::next() {
  // Once failed, the decoder returns nothing again whatever is appended. Fewer than 4 bytes means
  // the header itself is still incomplete.
  if (failed_ || buffer_.size() < 4) return std::nullopt;
  const uint32_t size = ReadLength(buffer_.data());
  // The decoder fails from the header alone, rather than waiting for a body of up to 4 GiB to
  // arrive.
  if (size > kMaxMessageSize) {
    failed_ = true;
    return std::nullopt;
  }
  if (buffer_.size() < 4 + size_t(size)) return std::nullopt;
  std::optional<Value> message = plist::Parse(std::span<const uint8_t>(buffer_.data() + 4, size));
  // The frame leaves the buffer before it is checked, so the next frame starts at the front even
  // when this one was bad.
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + size);
  if (!message || !message->isDictionary()) {
    failed_ = true;
    return std::nullopt;
  }
  return message;
}

bool SendMessage(int fd, const Value& message, HVError* error) {
  std::optional<Data> framed = EncodeMessage(message, error);
  if (!framed) return false;
  size_t sent = 0;
  while (sent < framed->size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A partial send
    // resumes from the sent offset.
    ssize_t count = ::send(fd, framed->data() + sent, framed->size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      // EAGAIN on a blocking socket is what a socket timeout gives, so it is reported as
      // ETIMEDOUT.
      HVSetError(error, HVError::Posix(errno == EAGAIN ? ETIMEDOUT : errno));
      return false;
    }
    sent += size_t(count);
  }
  return true;
}

namespace {

// Loops until count bytes have arrived. A return of 0 means the peer closed, which is reported as
// EPROTO whether it happens in the header or mid-body.
bool ReceiveExactly(int fd, uint8_t* bytes, size_t count, HVError* error) {
  size_t received = 0;
  while (received < count) {
    ssize_t n = ::recv(fd, bytes + received, count - received, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      HVSetError(error, HVError::Posix(errno == EAGAIN ? ETIMEDOUT : errno));
      return false;
    }
    if (n == 0) {
      HVSetError(error, ProtocolError("launchd closed the connection before it answered."));
      return false;
    }
    received += size_t(n);
  }
  return true;
}

}  // namespace

std::optional<Value> ReceiveMessage(int fd, HVError* error) {
  uint8_t header[4];
  if (!ReceiveExactly(fd, header, sizeof header, error)) return std::nullopt;
  const uint32_t size = ReadLength(header);
  // The size is checked before the body is allocated, so a bad header cannot ask for more than 1
  // MiB.
  if (size > kMaxMessageSize) {
    HVSetError(error, ProtocolError("The launchd message is too large."));
    return std::nullopt;
  }
  Data body(size);
  if (!ReceiveExactly(fd, body.data(), body.size(), error)) return std::nullopt;
  HVError parseError;
  std::optional<Value> message = plist::Parse(std::span<const uint8_t>(body), &parseError);
  // A parse failure and a top level that is not a dictionary both give the same EPROTO error.
  if (!message || !message->isDictionary()) {
    HVSetError(error, ProtocolError("The launchd message is not a dictionary property list."));
    return std::nullopt;
  }
  return message;
}

}  // namespace cv::launchd
