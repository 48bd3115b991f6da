/*
 * Tests the message framing. MessageDecoder is fed streams split into single bytes or given whole,
 * plus three malformed inputs. ReceiveMessage is run over a socket pair whose writer closes
 * mid-message.
 */
#include "platform/launchd/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cv::launchd {
namespace {

TEST(MessageDecoderTest, ReassemblesMessagesSplitOrJoinedAcrossReads) {
  const Value first = Value::Dict({{"Command", "Get"}, {"Label", "com.corvane.credentials"}});
  const Value second = Value::Dict({{"Command", "List"}});
  Data stream = *EncodeMessage(first);
  Data more = *EncodeMessage(second);
  stream.insert(stream.end(), more.begin(), more.end());

  MessageDecoder decoder;
  std::vector<Value> received;
  // With one byte per append, next() sees every partial header and partial body before each
  // message completes.
  for (uint8_t byte : stream) {  // the worst case: one byte per read
    decoder.append(&byte, 1);
    while (std::optional<Value> message = decoder.next()) received.push_back(*message);
  }
  EXPECT_FALSE(decoder.failed());
  EXPECT_EQ(received, (std::vector<Value>{first, second}));

  MessageDecoder joined;
  joined.append(stream.data(), stream.size());
  // Two frames given in one append come out in order, and then nullopt once the buffer is empty.
  EXPECT_EQ(joined.next(), first);
  EXPECT_EQ(joined.next(), second);
  EXPECT_EQ(joined.next(), std::nullopt);
}

TEST(MessageDecoderTest, RefusesOversizedAndNonDictionaryMessages) {
  MessageDecoder oversized;
  // 0x7fffffff exceeds kMaxMessageSize, so next() fails from the header alone with no body bytes
  // present.
  const uint8_t header[] = {0x7f, 0xff, 0xff, 0xff};
  oversized.append(header, sizeof header);
  EXPECT_EQ(oversized.next(), std::nullopt);
  EXPECT_TRUE(oversized.failed());

  MessageDecoder notDictionary;
  Data framed = *EncodeMessage(Value::List({1, 2}));
  notDictionary.append(framed.data(), framed.size());
  EXPECT_EQ(notDictionary.next(), std::nullopt);
  EXPECT_TRUE(notDictionary.failed());

  MessageDecoder garbage;
  // A complete 3-byte frame whose body is not a property list also sets failed().
  const uint8_t junk[] = {0, 0, 0, 3, 'a', 'b', 'c'};
  garbage.append(junk, sizeof junk);
  EXPECT_EQ(garbage.next(), std::nullopt);
  EXPECT_TRUE(garbage.failed());
}

TEST(ProtocolTest, ReceiveReportsAPeerThatHangsUpMidMessage) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Data framed = *EncodeMessage(Value::Dict({{"Status", 0}}));
  // Everything but the last byte is written before the close, so ReceiveExactly hits end of stream
  // mid-body and reports EPROTO.
  ASSERT_EQ(write(pair[1], framed.data(), framed.size() - 1), ssize_t(framed.size() - 1));
  close(pair[1]);
  HVError error;
  EXPECT_EQ(ReceiveMessage(pair[0], &error), std::nullopt);
  EXPECT_EQ(error.code(), EPROTO);
  close(pair[0]);
}

}  // namespace
}  // namespace cv::launchd
