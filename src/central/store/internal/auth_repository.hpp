// Helpers shared by the source files of AuthRepository.
#pragma once

#include <string>
#include <string_view>

#include "src/central/auth/id.hpp"
#include "src/central/auth/records.hpp"
#include "src/central/store/queries/accounts.hpp"
#include "src/central/store/queries/workspaces.hpp"

namespace brimoth::store::internal {

// A new account's personal workspace is named after its display name when there is one.
inline std::string PersonalWorkspaceName(std::string_view display_name) {
  if (display_name.empty()) return "Personal";
  return std::string(display_name) + "의 작업 공간";
}

// Workspace ids are made with the wall clock, whatever clock the caller runs on.
inline std::string NewWorkspaceID() { return auth::NewID("w_", ::brimoth::SystemClock().Now()); }

// A live account as the services see it.
inline auth::User UserOf(const queries::User& row) {
  return auth::User{row.ID, row.Email, row.DisplayName.value, row.Locale};
}

// A workspace as EnsureWorkspace and CreateAccount see it: nodes are not counted.
inline auth::Workspace Uncounted(const queries::CreateWorkspaceRow& row) {
  return auth::Workspace{row.ID, row.Name, row.Plan, 0, row.NodeLimit, 0, row.NodeLimit};
}

}  // namespace brimoth::store::internal
