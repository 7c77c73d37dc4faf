#pragma once
// Values of the Apple Mail source that Apple Mail itself fixes but that we have to choose.
// tools/generators/applemail/common.py reads this file (every `constexpr ... kName = "value";` line),
// so the generated test libraries and the engine always agree. Keep one constant per line.

namespace CorvaneMIMEEngineCommon {

// The mail provider's own service: an IMAP account part (version 1 mailbox URLs) that ends with
// one of these domains belongs to the provider and lives in an "AosIMAP-" folder.
inline constexpr const char kMailProviderDomain1[] = "@me.com";
inline constexpr const char kMailProviderDomain2[] = "@mac.com";
inline constexpr const char kMailProviderDomain3[] = "@icloud.com";

// Version 2: the key of a provider account ("AosImapAccount") in Accounts.plist is
// "imap://" + user name + this suffix, the way its mailbox URLs name it.
inline constexpr const char kMailProviderV2HostSuffix[] = "@mail.me.com";

// Owning-bundle identifiers of the accounts database rows that are mail accounts: the system's
// Internet Accounts remote service, and Apple Mail itself.
inline constexpr const char kInternetAccountsBundleId[] = "com.apple.internetaccounts.remoteservice";
inline constexpr const char kAppleMailBundleId[] = "com.apple.mail";

}  // namespace CorvaneMIMEEngineCommon
