#include "platform/SecretLookup.h"

#include <libsecret/secret.h>

namespace sorrel {
namespace {

// The schema of the client's keychain store: its attribute names, matched whatever schema name the
// item carries.
const SecretSchema* keychainSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.qt.keychain";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"type", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct TLookupState {
    bool Done = false;
    gchar* Secret = nullptr;
    GError* Error = nullptr;
};

void lookupDone(GObject*, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<TLookupState*>(data);
    state->Secret = secret_password_lookup_finish(result, &state->Error);
    state->Done = true;
}

gboolean cancelLookup(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

}  // namespace

TSecretLookupResult LookupStoredSecret(const std::string& service, const std::string& key, int timeoutMs) {
    TSecretLookupResult out;
    // A context of this call's own: the answer and the time-out are dispatched here, on this thread.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeoutMs > 0 ? timeoutMs : 1));
    g_source_set_callback(timer, cancelLookup, cancellable, nullptr);
    g_source_attach(timer, context);

    TLookupState state;
    secret_password_lookup(keychainSchema(), cancellable, lookupDone, &state, "user", key.c_str(), "server",
                           service.c_str(), nullptr);
    while (!state.Done)
        g_main_context_iteration(context, TRUE);

    if (state.Secret != nullptr) {
        out.Kind = TSecretLookupResult::TKind::Found;
        out.Secret = state.Secret;
        secret_password_free(state.Secret);
    } else if (state.Error == nullptr) {
        out.Kind = TSecretLookupResult::TKind::NotFound;
    } else {
        out.Reason = g_error_matches(state.Error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                         ? "the secret store did not answer in " + std::to_string(timeoutMs) + " ms"
                         : std::string(state.Error->message);
        g_error_free(state.Error);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    // Whatever the store still has queued for this context is dispatched before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}

}  // namespace sorrel
