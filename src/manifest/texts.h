#pragma once
// Texts of the manifest subsystem that reach a page.
namespace orvane::manifest_texts {

// "Command <key> not allowed by ACL": the bridge's answer to a refused call.
inline constexpr char kAclRefusedBefore[] = "Command ";
inline constexpr char kAclRefusedAfter[] = " not allowed by ACL";

}  // namespace orvane::manifest_texts
