#pragma once
// The earlier build's entry point, main loop and shutdown.
namespace yonu::previous {

int previous_main(int argc, char** argv);

}  // namespace yonu::previous
