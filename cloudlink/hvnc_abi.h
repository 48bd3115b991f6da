/* The C interface between libcloudlink and its network component libhvnc.so.
 *
 * libcloudlink dlopen()s libhvnc.so at run time and asks it for one table of functions with
 * hvnc_get_api(). Everything that crosses this boundary is plain C: texts are NUL-terminated UTF-8,
 * JSON travels as text, and memory is freed by the side that allocated it.
 *
 * Threads: post() may be called from several threads at once; the push channel runs on a thread of
 * its own and calls its callbacks there. Log callbacks may come from any thread.
 */
#ifndef CLOUDLINK_HVNC_ABI_H
#define CLOUDLINK_HVNC_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVNC_ABI_VERSION 1u
#define HVNC_GET_API_SYMBOL "hvnc_get_api"

/* Transport outcome of one call; the codes of CNPTransportErrorDomain. */
enum hvnc_status {
  HVNC_OK = 0,
  HVNC_ERROR_CONNECTION = 1,       /* no connection, TLS failure, connection dropped */
  HVNC_ERROR_TIMEOUT = 2,          /* the call's time-out passed */
  HVNC_ERROR_HTTP_STATUS = 3,      /* an HTTP status other than 200 */
  HVNC_ERROR_BAD_REPLY = 4,        /* a reply that is too large (or, above this layer, malformed) */
  HVNC_ERROR_INVALID_ARGUMENT = 5  /* the caller's arguments are unusable */
};

/* Log levels: the library's level indexes 0..4. */
enum hvnc_log_level {
  HVNC_LOG_ERROR = 0,
  HVNC_LOG_WARNING = 1,
  HVNC_LOG_INFO = 2,
  HVNC_LOG_DEBUG = 3,
  HVNC_LOG_TRACE = 4
};

typedef void (*hvnc_log_fn)(void* context, int level, const char* message);

typedef struct hvnc_config {
  const char* endpoint;           /* "https://host:port", no trailing slash */
  const char* client_id;          /* sent as X-CNP-Client */
  const char* const* ca_files;    /* PEM files trusted besides the system store; each must load */
  size_t ca_file_count;
  const char* const* trust_files; /* further PEM files; unusable ones are skipped with a warning */
  size_t trust_file_count;
  unsigned connect_timeout_ms;
  unsigned poll_seconds;          /* how long the server may hold a push poll */
  unsigned max_backoff_seconds;   /* ceiling of the push reconnect back-off */
  size_t max_reply_bytes;         /* larger replies fail with HVNC_ERROR_BAD_REPLY */
  hvnc_log_fn log;                /* optional */
  void* log_context;
} hvnc_config;

typedef struct hvnc_reply {
  int status;           /* enum hvnc_status */
  long http_status;     /* 0 when no HTTP answer arrived */
  char* body;           /* NUL-terminated; owned by hvnc, release with reply_free */
  size_t body_length;
  char message[512];    /* what went wrong, for status != HVNC_OK */
} hvnc_reply;

/* One successful push poll that carried items: `items_json` is the JSON array of the reply's items,
 * `cursor_json` the JSON text of the cursor to resume from. Called on the push thread. */
typedef void (*hvnc_push_fn)(void* context, const char* items_json, size_t items_length,
                             const char* cursor_json);

typedef struct hvnc_client hvnc_client;
typedef struct hvnc_push hvnc_push;

typedef struct hvnc_api {
  unsigned abi_version;

  /* NULL with a message in `error` when the configuration cannot be used (a CA file that holds no
   * certificate, an endpoint that is not https). */
  hvnc_client* (*client_create)(const hvnc_config* config, char* error, size_t error_size);
  /* Every push channel of the client must be stopped first. */
  void (*client_destroy)(hvnc_client* client);

  /* POSTs `body` (JSON) to endpoint + `path` and waits at most `timeout_ms` for the whole reply.
   * Returns the status that is also stored in reply->status; release the reply with reply_free. */
  int (*post)(hvnc_client* client, const char* path, const char* body, size_t body_length,
              unsigned timeout_ms, hvnc_reply* reply);
  void (*reply_free)(hvnc_reply* reply);

  /* Starts long polling `path` with the JSON object `identity_json` plus "cursor" (starting from
   * `cursor_json`, or 0 when NULL). Failed polls are retried with bounded exponential back-off. */
  hvnc_push* (*push_start)(hvnc_client* client, const char* path, const char* identity_json,
                           const char* cursor_json, hvnc_push_fn callback, void* context, char* error,
                           size_t error_size);
  /* Ends the channel and waits for its thread; no callback runs after it returns. Called from the
   * channel's own callback it only asks the thread to end, which then cleans up after itself. */
  void (*push_stop)(hvnc_push* push);
} hvnc_api;

/* The function table for `abi_version`, or NULL when this build does not speak it. */
typedef const hvnc_api* (*hvnc_get_api_fn)(unsigned abi_version);

#ifdef __cplusplus
}
#endif

#endif /* CLOUDLINK_HVNC_ABI_H */
