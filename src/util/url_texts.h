#pragma once
// Why a text is not a URL: the errors of parse_url, which commands show
// after their own prefix ("invalid URL: relative URL without a base").
namespace orvane::url_texts {

inline constexpr char kRelativeUrlWithoutBase[] = "relative URL without a base";
inline constexpr char kEmptyHost[] = "empty host";
inline constexpr char kInvalidPort[] = "invalid port number";
inline constexpr char kInvalidIpv4Address[] = "invalid IPv4 address";
inline constexpr char kInvalidIpv6Address[] = "invalid IPv6 address";
inline constexpr char kInvalidDomainCharacter[] = "invalid domain character";
inline constexpr char kInvalidInternationalDomainName[] = "invalid international domain name";

}  // namespace orvane::url_texts
