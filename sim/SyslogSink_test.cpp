/*
 * Checks how syslog datagrams are split, first on plain strings and then through a real socket. In
 * the socket test a client sends to the path the sink is bound to, Drain reads what is queued, and
 * Lines hands back the parsed messages. Bind has to succeed before the client sends, since it is
 * what creates the socket's name.
 */
#include "sim/SyslogSink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/ScratchDir.h"

namespace vemo {
namespace sim {
namespace {

TEST(ParseSyslogDatagramTest, SplitsPriorityFacilityTagAndText) {
  struct Case {
    const char* datagram;
    int facility;
    int priority;
    const char* ident;
    const char* text;
  };
  // The number in brackets is facility * 8 + priority: 134 gives 134 >> 3 = 16 and 134 & 7 = 6.
  // The 16 characters of the time stamp are then dropped and the first ": " splits the rest, so
  // "tool: local0: info" yields the tag "tool".
  const Case cases[] = {
      {"<11>Dec 20 21:56:01 upgrader[2]: Upg: V0.0.1: Beginning upgrade\n", 1,
       3, "upgrader[2]", "Upg: V0.0.1: Beginning upgrade\n"},
      {"<15>Jan  1 00:00:00 upgrader[2]: Successfully upgraded firmware\n", 1,
       7, "upgrader[2]", "Successfully upgraded firmware\n"},
      {"<134>Mar  5 10:00:00 tool: local0: info\n", 16, 6, "tool",
       "local0: info\n"},
      {"<0>Mar  5 10:00:00 k: kernel emergency", 0, 0, "k", "kernel emergency"},
      // The message keeps its own ": " and its trailing newline.
      {"<11>Dec 20 21:56:01 upgrader[9]: Unable to parse file: x: y\n", 1, 3,
       "upgrader[9]", "Unable to parse file: x: y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    SyslogLine line = ParseSyslogDatagram(c.datagram);
    EXPECT_EQ(line.facility, c.facility);
    EXPECT_EQ(line.priority, c.priority);
    EXPECT_EQ(line.ident, c.ident);
    EXPECT_EQ(line.text, c.text);
  }
}

TEST(ParseSyslogDatagramTest, KeepsMalformedDatagramsWhole) {
  // Each text fails for its own reason: it is empty, has no '<', has nothing between the brackets,
  // has a letter there, or has more than three digits.
  for (const char* datagram :
       {"", "no priority at all", "<>Dec 20 21:56:01 x: y", "<1a>x: y",
        "<12345>Dec 20 21:56:01 x: y"}) {
    SCOPED_TRACE(datagram);
    SyslogLine line = ParseSyslogDatagram(datagram);
    EXPECT_EQ(line.priority, -1);
    EXPECT_EQ(line.facility, -1);
    EXPECT_EQ(line.text, datagram);
  }
}

TEST(SyslogSinkTest, CollectsDatagramsInOrder) {
  test::ScratchDir dir;
  const std::string path = dir.File("log");
  SyslogSink sink;
  std::string error;
  ASSERT_TRUE(sink.Bind(path, &error)) << error;

  int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Bind has already refused a path that does not fit sun_path with its NUL, so this copy fits.
  std::strcpy(address.sun_path, path.c_str());
  for (const char* message : {"<11>Dec 20 21:56:01 a[1]: first\n",
                              "<15>Dec 20 21:56:02 a[1]: second\n"}) {
    ASSERT_GT(
        sendto(client, message, std::strlen(message), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
        0);
  }
  // Datagrams already queued stay with the receiving socket after the sender closes.
  close(client);
  sink.Drain();
  sink.Drain();  // nothing more waiting: must not block or duplicate

  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_EQ(sink.Lines()[0].priority, 3);
  EXPECT_EQ(sink.Lines()[0].text, "first\n");
  EXPECT_EQ(sink.Lines()[1].priority, 7);
  EXPECT_EQ(sink.Lines()[1].text, "second\n");

  // A second socket cannot take the same name.
  SyslogSink other;
  // The first Bind left a socket file at this path, and bind refuses a name that exists.
  EXPECT_FALSE(other.Bind(path, &error));
  EXPECT_NE(error.find(": error: "), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
}  // namespace vemo
