/*
 * Checks that the menu manager's thread passes queued menu events on to a broadcast subscriber in
 * order, survives a send without one, and ends when its queue closes.
 */
#include "tavmir_window/menu_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tavmir_test_log/capture.hpp"

namespace tavmir_window::menu {
namespace menu_events_test {

TEST(MenuManager, ForwardsInOrderAndLogsWithoutSubscriber) {
  tavmir_test_log::Capture capture;
  tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events(128);
  auto [tx, rx] = tavmir_async::mpsc::channel<MenuEvent>(16);
  auto thread = start_menu_manager(std::move(rx), events);

  // No subscriber yet: logged and dropped, and the thread goes on.
  tx.blocking_send(MenuEvent{"lost"});
  // Waits up to about two seconds for the log line, which shows that "lost" has been handled.
  // Subscribing earlier could let the subscriber receive it ahead of "item-0".
  for (int i = 0; i < 2000 && capture.messages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto subscriber = events.subscribe();
  for (int i = 0; i < 5; ++i) tx.blocking_send(MenuEvent{"item-" + std::to_string(i)});
  for (int i = 0; i < 5; ++i) {
    auto event = subscriber.blocking_recv();
    ASSERT_TRUE(std::holds_alternative<manager::MenuClicked>(event));
    EXPECT_EQ(std::get<manager::MenuClicked>(event).id, "item-" + std::to_string(i));
  }
  { auto closed = std::move(tx); }
  thread.join();  // the queue's end ends the thread
  auto messages = capture.messages();
  // Stops the test here if nothing was logged, since front() needs an element.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Unable to send manager event: channel closed");
}

}  // namespace menu_events_test
}  // namespace tavmir_window::menu
