#pragma once

// Hides a rate-limit or quota failure that a model call reports before any
// content when the provider has a pool of several accounts: the failing
// account is marked limited, the next usable one made active, and the call
// repeated with its credential. The caller sees one ordinary stream.

#include "ralo_ai/auth/accounts.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_runtime/shared_fn.hpp"

#include <memory>

namespace ralo_coding::account_failover {

using SwitchFn = ralo_runtime::SharedFn<void(ralo_ai::auth::accounts::AccountSwitch)>;

// A stream function with the contract of `inner`. Builds only; a call with
// no pool of two or more accounts, or without a credential, is `inner`'s
// own stream.
ralo_ai::stream::StreamFn wrap(std::shared_ptr<const ralo_ai::registry::Registry> registry,
                               ralo_ai::stream::StreamFn inner, SwitchFn on_switch);

}  // namespace ralo_coding::account_failover
