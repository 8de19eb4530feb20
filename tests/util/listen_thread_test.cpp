// A fake peer stopped right after it started must stop: the accept loop runs
// before listen_in_thread returns, so the stop reaches it.
#include "peers/harness/listen_thread.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace yonu {
namespace {

TEST(ListenThread, AStopRightAfterTheStartIsNeverLost) {
    for (int i = 0; i < 200; ++i) {
        httplib::Server server;
        ASSERT_GT(server.bind_to_any_port("127.0.0.1"), 0);
        std::thread thread = peers::listen_in_thread(server);
        bool const running = server.is_running();
        EXPECT_TRUE(running) << "start " << i << " returned before the accept loop ran";
        // Without the loop running a stop would be lost and join() would wait
        // for ever: wait for it here so that the failure above is all we see.
        for (int w = 0; w < 5000 && !server.is_running(); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.stop();
        thread.join();
        if (!running) break;
    }
}

TEST(ListenThread, AServerThatCannotListenDoesNotHoldTheStart) {
    httplib::Server server;  // never bound: its loop ends at once
    std::thread thread = peers::listen_in_thread(server);
    thread.join();
    EXPECT_FALSE(server.is_running());
}

}  // namespace
}  // namespace yonu
