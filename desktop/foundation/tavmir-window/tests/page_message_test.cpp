// The messages a page posts, read from their text the way the window's handler reads them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_window/page_message.hpp"
#include "tavmir_window_model/page.hpp"

namespace tavmir_window::ipc {
namespace page_message_test {

IPCMessage read(std::string_view text) {
  return tavmir_serde::json_reader::from_str<IPCMessage>(text, kPageMessageReading);
}

// Gives the error's text, or "(read)" when nothing was thrown. None of the expected parts occurs
// in "(read)", so a text that reads by mistake fails its case.
std::string failure(std::string_view text) {
  try {
    read(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

ControlRequest control(std::string_view text) {
  auto m = read(text);
  auto* c = std::get_if<IPCMessage::Control>(&m.value);
  // The throw fails the calling test instead of following a null pointer. The request is returned
  // by value because c points into the local m.
  if (c == nullptr) throw std::runtime_error("not a control message");
  return c->message;
}

TEST(PageMessages, CommandsCarryAnyJsonValue) {
  // The type comes after the message, so the content has to be kept until the variant is known.
  // The nested "kind" is free data and is not checked.
  auto m = read(R"( {"message": {"kind": {"kind": "notification.create"}, "source_window": 99}, "type": "ipc"} )");
  auto& ipc = std::get<IPCMessage::IPC>(m.value);
  EXPECT_EQ(ipc.message.get()["source_window"], 99);
  // Keys of a free value: the last of a repeated one wins.
  EXPECT_EQ(std::get<IPCMessage::IPC>(read(R"({"type":"ipc","message":{"a":1,"a":2}})").value).message.get()["a"], 2);
  // A null is a value, not a missing field; leaving "message" out is an error, as the failing
  // cases below show.
  EXPECT_TRUE(std::get<IPCMessage::IPC>(read(R"({"type":"ipc","message":null})").value).message.get().is_null());
  // The array form gives the tag first and the content second.
  EXPECT_TRUE(std::get<IPCMessage::IPC>(read(R"(["ipc", [1, "x"]])").value).message.get().is_array());
}

TEST(PageMessages, ControlRequestsOfEveryForm) {
  EXPECT_EQ(control(R"({"type":"control","message":{"type":"set-size","width":640,"height":480}})"),
            ControlRequest(ControlRequest::SetSize{640, 480}));
  // The tag may follow the body.
  EXPECT_EQ(control(R"({"message":{"width":1,"height":2,"type":"set-min-size"},"type":"control"})"),
            ControlRequest(ControlRequest::SetMinSize{1, 2}));
  // An unknown field is skipped whatever its value, even in a request that has no fields of its
  // own.
  EXPECT_EQ(control(R"({"type":"control","message":{"type":"close","extra":[1]}})"),
            ControlRequest(ControlRequest::Close{}));
  EXPECT_EQ(control(R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,"alt":false,"code":"KeyS"}})"),
            ControlRequest(ControlRequest::Shortcut{true, false, false, false, "KeyS"}));
  // "scale" is not among the five fields of a view and is passed over. The negative x is accepted.
  EXPECT_EQ(control(R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[{"channel":"c","x":-3,"y":4,"width":5,"height":6,"scale":2}]}})"),
            ControlRequest(ControlRequest::UpdateFramebufferViews{{FramebufferView{"c", -3, 4, 5, 6}}}));
  // Both levels may take the array form; a request without fields is then just its tag.
  EXPECT_EQ(control(R"(["control", ["stale-snapshot"]])"), ControlRequest(ControlRequest::StaleSnapshot{}));
}

TEST(PageMessages, WhatDoesNotReadAndWhy) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Only a part of each error is compared, enough to tell the reason. Tags are case-sensitive,
  // known fields may not repeat, and sizes must be whole and not negative, so -1 and 640.5 fail.
  // Array forms must have the exact length: ["close", 1] has one element too many, and ["c",0,0,1]
  // has four where a view needs five.
  const Case cases[] = {
      {R"({"type":"IPC","message":{}})", "unknown variant `IPC`, expected `ipc` or `control`"},
      {R"({"type":0,"message":{}})", "variant identifier"},
      {R"({"type":"ipc"})", "missing field `message`"},
      {R"({"message":{}})", "missing field `type`"},
      {R"({"type":"ipc","type":"ipc","message":{}})", "duplicate field `type`"},
      {R"({"type":"ipc","message":{}} x)", "trailing characters"},
      {R"("ipc")", "internally tagged enum IPCMessage"},
      {R"({"type":"control","message":{"type":"fullscreen"}})",
       "unknown variant `fullscreen`, expected one of `update-framebuffer-views`, `toggle-maximize`, "
       "`start-dragging`, `close`, `minimize`, `shortcut`, `set-min-size`, `set-size`, `stale-snapshot`"},
      {R"({"type":"control","message":{"type":"Close"}})", "unknown variant `Close`"},
      // Tags by name only: a number would pick a request by its position (3 is "close").
      {R"({"type":"control","message":{"type":3}})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"control","message":{"type":9}})", "invalid type: integer `9`, expected variant identifier"},
      {R"(["control", [3]])", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"control","message":{"type":"set-size","width":-1,"height":1}})", "u32"},
      {R"({"type":"control","message":{"type":"set-size","width":640.5,"height":1}})", "u32"},
      {R"({"type":"control","message":{"type":"set-size","width":640}})", "missing field `height`"},
      {R"({"type":"control","message":{"type":"shortcut","ctrl":null,"shift":false,"meta":false,"alt":false,"code":"K"}})",
       "a boolean"},
      {R"({"type":"control","message":"close"})", "internally tagged enum ControlRequest"},
      {R"(["control", ["close", 1]])", "invalid length"},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[{"channel":"c","channel":"d","x":0,"y":0,"width":1,"height":1}]}})",
       "duplicate field `channel`"},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[["c",0,0,1]]}})",
       "struct FramebufferView with 5 elements"},
      {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":null}})", "a sequence"},
  };
  for (const auto& c : cases) {
    // Puts the text in the report, since the cases share one line of code.
    SCOPED_TRACE(c.text);
    EXPECT_NE(failure(c.text).find(c.error_part), std::string::npos) << failure(c.text);
  }
  // The message is free JSON, so its shape sets no bound on nesting. 200 nested arrays go past the
  // reader's depth limit and must end in an error, not in an exhausted stack.
  std::string deep = R"({"type":"ipc","message":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(failure(deep).find("recursion limit exceeded"), std::string::npos) << failure(deep);
}

}  // namespace page_message_test
}  // namespace tavmir_window::ipc
