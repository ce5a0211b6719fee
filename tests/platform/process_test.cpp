#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarvel {
namespace {

// The hook (the tray icon leaving the notification area) runs before every quick exit, from
// whichever thread the exit comes.
TEST(EndProcess, RunsTheHookFirstFromAnyThread) {
  std::string order;
  set_before_end_process([&] { order += "hook,"; });
  set_end_process_handler([&](int status) { order += "exit " + std::to_string(status) + ";"; });
  end_process(0);
  std::thread([] { end_process(1); }).join();
  set_before_end_process({});
  end_process(2);
  set_end_process_handler({});
  EXPECT_EQ(order, "hook,exit 0;hook,exit 1;exit 2;");
}

}  // namespace
}  // namespace tarvel
