/*
 * Builds the fixtures the viewport tests share. It makes a real small JPEG with libjpeg-turbo,
 * wraps such a picture as a capture-tool result, and provides a Bound harness whose constructor
 * installs one cloud editor, opens a connection, creates a cloud workspace and opens a session
 * that must come back ready. The harness then sends offers, drops and stops to that session
 * through ask and reads back what the fake view port was asked. Each test therefore starts from
 * one bound session at generation 1.
 */
#pragma once

// A controller on fake ports with one session bound to a cloud editor whose
// window is titled "Obby", for the viewport and editor closing tests.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64url.h"
#include "host/controller/controller_test_support.h"

namespace kelvane::host::controller::testing {

using core::JSON;
using Editor = studio::FakeStudioPort::Editor;
using Request = studio::FakeViewPort::Request;

inline std::vector<std::uint8_t> smallJpeg() {
  // An 8 by 8 RGB block with every channel at 0x80, a plain grey picture.
  std::vector<std::uint8_t> rgb(8 * 8 * 3, 0x80);
  tjhandle h = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A pitch of 0 tells turbojpeg the rows are packed. The library allocates buffer itself, so the
  // bytes are copied out and released with tjFree before the handle is destroyed.
  EXPECT_EQ(tjCompress2(h, rgb.data(), 8, 0, 8, TJPF_RGB, &buffer, &size, TJSAMP_444, 90, 0), 0);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(h);
  return out;
}

// Studio's own capture tool answering with one JPEG.
inline JSON screenCaptureResult(const std::vector<std::uint8_t>& jpeg) {
  return JSON{{"content", JSON::array({JSON{{"type", "image"},
                                            {"mimeType", "image/jpeg"},
                                            {"data", core::Base64::encode(jpeg)}}})}};
}

// A controller with one session bound to a cloud editor whose window is "Obby".
struct Bound : ControllerHarness {
  explicit Bound(bool withView = true, const std::function<void(ControllerOptions&)>& adjust = {})
      : ControllerHarness(withView, true, 2, adjust) {
    Editor editor{"studio-1", "42"};
    editor.identity = studio::StudioIdentity{"42", "1818", "1003", "9", "User", {}};
    editor.name = "Obby (placeId: 1818)";
    studio->set({editor});
    connection = openConnection([this](RequestShape shape) { return ask(std::move(shape)); });
    const auto workspace = text(bodyOf(ask({"POST", "/v1/workspaces", cloudWorkspace()})), "id");
    const auto opened =
        bodyOf(ask({"POST", "/v1/sessions",
                    JSON{{"connection_id", connection}, {"workspace_id", workspace}}}));
    EXPECT_EQ(text(opened, "status"), "ready") << opened.encoded();
    session = text(opened, "id");
  }

  // An empty sessionId means the bound session. A body of std::nullopt sends the request with no
  // body at all, which the offer tests use to check refusals.
  service::TunnelResponse offer(const std::string& query = "expected_generation=1",
                                std::optional<JSON> body = JSON{{"sdp", "v=0 offer sdp"}},
                                const std::string& sessionId = {}) {
    return ask(
        {"POST",
         "/v1/sessions/" + (sessionId.empty() ? session : sessionId) + "/viewport/rtc?" + query,
         body});
  }
  service::TunnelResponse drop(const std::string& sessionId, const std::string& peer) {
    return ask({"DELETE", "/v1/sessions/" + sessionId + "/viewport/rtc/" + peer});
  }
  service::TunnelResponse stop() {
    return ask({"POST", "/v1/sessions/" + session + "/stop", JSON{{"expected_generation", 1}}});
  }

  // Filters the fake view port's log by operation, in arrival order. Tests compare the size before
  // and after a call to see whether the port was reached.
  std::vector<Request> viewRequests(std::string_view operation) const {
    std::vector<Request> found;
    for (auto& r : view->requests()) {
      if (r.operation == operation) found.push_back(r);
    }
    return found;
  }

  std::string connection;
  std::string session;
};

// With no sessionId, the refusal body must carry no session_id field at all, because
// body["session_id"] is a null pointer only when the field is absent.
inline void expectRefusal(const service::TunnelResponse& answer, int status, std::string_view code,
                          std::optional<std::string> sessionId, const std::string& label = {}) {
  EXPECT_EQ(answer.status, status) << label << " " << bodyOf(answer).encoded();
  const JSON body = bodyOf(answer);
  EXPECT_EQ(text(body, "code"), code) << label;
  if (sessionId) {
    EXPECT_EQ(text(body, "session_id"), *sessionId) << label;
  } else {
    EXPECT_EQ(body["session_id"], nullptr) << label;
  }
}

}  // namespace kelvane::host::controller::testing
