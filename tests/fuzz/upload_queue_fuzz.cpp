// The upload queue's file, as a damaged or hostile disk may hold it.
#include "desktop/clips/upload_queue.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::vector<yonu::UploadJob> jobs;
    std::string error;
    bool ok = yonu::parse_queue_text(yonu::fuzz::text(data, size), jobs, error);
    yonu::fuzz::check(ok || !error.empty(), "a refused file says why");
    for (auto const& job : jobs) (void)yonu::upload_job_to_json(job).dump();
    return 0;
}
