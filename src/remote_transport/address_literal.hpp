// The address that a text spells out, as the client reads the host it connects to: the
// text is tried as an IPv6 literal, then as an IPv4 one; anything else is a name to resolve.
// Kept apart from the client so that its reading can be tried on its own.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace Remote::detail {

// The address of an IPv6 or IPv4 literal; nothing for any other text. An IPv6 literal may
// end in "%" and a scope, read only when the text before it is shorter than 64 characters:
// for a link-local address (unicast fe80::/10, multicast of link-local scope) the index of
// the interface it names, when there is one; otherwise the scope read as a decimal number
// (0 when it is none, or more than a scope's 32 bits hold).
std::optional<boost::asio::ip::address> address_literal(const std::string& text);

}  // namespace Remote::detail
