/*
 * Loads libpq at run time into a TPGClient table of function pointers and publishes it through the
 * atomic gClient. PG() in the header reads gClient with acquire ordering and falls back to Load,
 * which takes BindingLock, checks again, and stores the new table with release ordering, so a
 * reader never sees a half-filled table. UnloadPG takes the same lock, swaps the pointer to null
 * and then frees the library and the table. Missing required functions free the library and raise,
 * but the four pipeline functions may stay null.
 */
#include "data/postgresql/pg_client.h"

#include <atomic>
#include <mutex>

#include "core/code_page.h"
#include "data/postgresql/pg_library.h"
#include "data/std_sdb.h"
#include "platform/dynlib.h"

namespace olvarn {

namespace {

// A function-local static, so the lock exists on first use whatever the order of static
// initialisation; Load and UnloadPG share it.
std::mutex& BindingLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TPGClient> LoadBinding(const std::string& path) {
  auto c = std::make_unique<TPGClient>();
  c->Path = path;
  c->Handle = platform::LoadLibrary(path);
  if (!c->Handle)
    throw stdsdb::ESDBException(u"Cannot load the PostgreSQL client library " + U16(path) + u": " +
                                U16(platform::LastLibraryError()));
  bool ok = true;
  std::string missing;
  // Every required name is still tried after a failure; only the last missing one is reported.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::GetProcAddress(c->Handle, name));
    if (!fn) {
      ok = false;
      missing = name;
    }
  };
#define OLVARN_PQ_BIND(name) bind(c->name, #name);
  OLVARN_PQ_BIND(PQconnectdb)
  OLVARN_PQ_BIND(PQstatus)
  OLVARN_PQ_BIND(PQerrorMessage)
  OLVARN_PQ_BIND(PQfinish)
  OLVARN_PQ_BIND(PQexec)
  OLVARN_PQ_BIND(PQexecParams)
  OLVARN_PQ_BIND(PQprepare)
  OLVARN_PQ_BIND(PQexecPrepared)
  OLVARN_PQ_BIND(PQsendQueryParams)
  OLVARN_PQ_BIND(PQsendQueryPrepared)
  OLVARN_PQ_BIND(PQsetSingleRowMode)
  OLVARN_PQ_BIND(PQgetResult)
  OLVARN_PQ_BIND(PQresultStatus)
  OLVARN_PQ_BIND(PQresultErrorMessage)
  OLVARN_PQ_BIND(PQresultErrorField)
  OLVARN_PQ_BIND(PQclear)
  OLVARN_PQ_BIND(PQntuples)
  OLVARN_PQ_BIND(PQnfields)
  OLVARN_PQ_BIND(PQfname)
  OLVARN_PQ_BIND(PQftype)
  OLVARN_PQ_BIND(PQgetvalue)
  OLVARN_PQ_BIND(PQgetlength)
  OLVARN_PQ_BIND(PQgetisnull)
  OLVARN_PQ_BIND(PQhost)
  OLVARN_PQ_BIND(PQdb)
  OLVARN_PQ_BIND(PQbackendPID)
#undef OLVARN_PQ_BIND
  auto bindOptional = [&](auto& fn, const char* name) {
    // Optional functions are not checked, and they stay null for HasPipeline to see.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::GetProcAddress(c->Handle, name));
  };
  bindOptional(c->PQenterPipelineMode, "PQenterPipelineMode");
  bindOptional(c->PQexitPipelineMode, "PQexitPipelineMode");
  bindOptional(c->PQpipelineSync, "PQpipelineSync");
  bindOptional(c->PQsendPrepare, "PQsendPrepare");
  if (!ok) {
    platform::FreeLibrary(c->Handle);
    throw stdsdb::ESDBException(u"The PostgreSQL client library " + U16(path) + u" lacks " + U16(missing));
  }
  return c;
}

}  // namespace

namespace pgclient {
std::atomic<TPGClient*> gClient{nullptr};

const TPGClient& Load() {
  std::unique_lock write(BindingLock());
  // A relaxed load is enough under the lock, since every store happens under it; this second check
  // keeps two threads that both missed PG()'s fast path from loading twice.
  if (!gClient.load(std::memory_order_relaxed)) {
    String path = LibPQDLLPath();
    // release() hands ownership to gClient; only UnloadPG deletes it.
    gClient.store(LoadBinding(U8(path)).release(), std::memory_order_release);
  }
  return *gClient.load(std::memory_order_relaxed);
}
}  // namespace pgclient

using pgclient::gClient;

bool PGLoaded() { return gClient.load(std::memory_order_acquire) != nullptr; }

void UnloadPG() {
  std::unique_lock write(BindingLock());
  // exchange makes a second call find null and return.
  TPGClient* c = gClient.exchange(nullptr);
  if (!c) return;
  platform::FreeLibrary(c->Handle);
  delete c;
}

}  // namespace olvarn
