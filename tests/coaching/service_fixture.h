#pragma once
// A coaching service on a fake clock, talking to the fake service (whose
// CA the process trusts), in a private sandbox.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coaching/coaching_test_support.h"
#include "desktop/coaching/coaching_service.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu::testing {

class CoachingServiceFixture : public ::testing::Test {
protected:
    CoachingServiceFixture() {
        EXPECT_TRUE(fake.start());
        platform::set_default_ca_file(fake.ca_file());
        CoachingOptions options;
        options.clock = clock;
        svc = std::make_unique<CoachingService>(options);
        svc->set_api_base_url(fake.api_base());
        svc->set_auth_token("tok-fixture");  // logged in: the service API is spoken to
    }

    CoachingSandbox sandbox;
    peers::FakeService fake;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::unique_ptr<CoachingService> svc;
};

// A voice file as the service's storage serves it.
inline peers::Reply voice_reply(std::string body) {
    peers::Reply r = peers::Reply::text(std::move(body));
    r.content_type = "audio/mpeg";
    return r;
}

}  // namespace yonu::testing
