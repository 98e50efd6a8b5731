#pragma once

// Helpers for tests that need sessions: editors, workspaces and a controller
// with one connection.

#include <string>

#include "host/controller/controller_test_support.h"

namespace kelvane::host::controller::testing {

using core::JSON;
using Editor = studio::FakeStudioPort::Editor;
using studio::StudioIdentity;

inline StudioIdentity placeIdentity(std::string user, std::string place, std::string universe,
                                    std::optional<std::string> name = {}) {
  return StudioIdentity{std::move(user), std::move(place), std::move(universe), "9",
                        "User",          std::move(name)};
}

// An editor showing cloud place 1818 of universe 1003, signed in as 42.
inline Editor cloudEditor(std::string nativeId, std::string place = "1818",
                          std::optional<std::string> name = {}) {
  Editor e{std::move(nativeId), "42"};
  e.identity = placeIdentity("42", place, "1003", std::move(name));
  return e;
}

// A controller with one connection, and helpers to make workspaces and sessions.
struct Sessions : ControllerHarness {
  explicit Sessions(bool launch = true, bool withView = false)
      : ControllerHarness(withView, launch) {
    connection = openConnection([this](RequestShape shape) { return ask(std::move(shape)); });
  }

  std::string workspace(JSON body) {
    const auto answer = ask({"POST", "/v1/workspaces", std::move(body)});
    EXPECT_EQ(answer.status, 200) << bodyOf(answer).encoded();
    return text(bodyOf(answer), "id");
  }

  service::TunnelResponse open(const std::string& workspaceId, JSON extra = JSON::object()) {
    JSON body{{"connection_id", connection}, {"workspace_id", workspaceId}};
    for (const auto& [k, v] : *extra.asObject()) body.set(k, v);
    return ask({"POST", "/v1/sessions", body});
  }

  JSON view(const std::string& id) { return bodyOf(ask({"GET", "/v1/sessions/" + id})); }

  service::TunnelResponse stop(const std::string& id, JSON body) {
    return ask({"POST", "/v1/sessions/" + id + "/stop", std::move(body)});
  }

  std::string connection;
};

}  // namespace kelvane::host::controller::testing
