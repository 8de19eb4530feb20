// The record the web process's player sends the browser process: the pages
// it may play for and the address, read back exactly, and nothing read from
// a record that is not one.
#include "platform/browser/media_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace yonu::platform::web::media {
namespace {

class MediaChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv_), 0); }
    void TearDown() override {
        ::close(sv_[0]);
        ::close(sv_[1]);
    }
    int sv_[2] = {-1, -1};
};

TEST_F(MediaChannelTest, ARequestCarriesEveryPageOfItsProcess) {
    const Request sent{7, {9, 18446744073709551615ULL}, "yonu://local/tmp/Partida de a%C3%A7%C3%A3o.mp4"};
    ASSERT_TRUE(send_request(sv_[0], sent));
    Request got;
    ASSERT_TRUE(receive_request(sv_[1], got, 1000));
    EXPECT_EQ(got.page_id, 7u);
    EXPECT_EQ(got.more_pages, (std::vector<std::uint64_t>{9, 18446744073709551615ULL}));
    EXPECT_EQ(got.uri, sent.uri);
}

TEST_F(MediaChannelTest, ARecordThatIsNotARequestIsRefused) {
    std::string many;
    for (std::size_t i = 0; i <= kMaxPages; ++i) many += (i ? " " : "") + std::to_string(i + 1);
    const std::string records[] = {
        "yonu://local/x.mp4",                                  // no pages
        "\nyonu://local/x.mp4",                                // an empty page list
        "7 \nyonu://local/x.mp4",                              // an empty id
        " 7\nyonu://local/x.mp4",                              //
        "7  9\nyonu://local/x.mp4",                            //
        "7,9\nyonu://local/x.mp4",                             // not a number
        "-7\nyonu://local/x.mp4",                              //
        "18446744073709551616\nyonu://local/x.mp4",            // wider than 64 bits
        "000000000000000000007\nyonu://local/x.mp4",           // longer than any id
        many + "\nyonu://local/x.mp4",                         // more pages than a process has
        "7\n",                                                 // no address
        std::string("7\nyonu://local/x.mp4") + '\0' + ".txt",  // a NUL in it
    };
    for (const auto& record : records) {
        ASSERT_EQ(::send(sv_[0], record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
        Request got;
        EXPECT_FALSE(receive_request(sv_[1], got, 1000)) << record;
    }
}

}  // namespace
}  // namespace yonu::platform::web::media
