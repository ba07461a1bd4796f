/*
 * Keeps one process-wide map from class name to factory; entries are added and looked up under its
 * mutex, and a found factory is called once the lock is released.
 */
#include "platform/filter_host.h"

#include <map>
#include <mutex>
#include <utility>

namespace netfilter {

namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<std::string, ProviderClasses::Factory, std::less<>> factories;
};

ClassTable& table() {
  // Built on first use and never deleted, so static initializers and destructors can use it too.
  static ClassTable* const instance = new ClassTable;
  return *instance;
}

}  // namespace

bool ProviderClasses::add(std::string name, Factory factory) {
  ClassTable& t = table();
  std::lock_guard<std::mutex> hold(t.mutex);  // the table only
  return t.factories.emplace(std::move(name), std::move(factory)).second;
}

std::shared_ptr<ContentFilterProvider> ProviderClasses::make(std::string_view name,
                                                             std::shared_ptr<FilterHost> host) {
  Factory factory;
  {
    ClassTable& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);  // the table only; the factory runs unlocked
    auto found = t.factories.find(name);
    if (found == t.factories.end()) return nullptr;
    // Copied out, because a factory that itself calls add or make would deadlock on a held mutex.
    factory = found->second;
  }
  return factory(std::move(host));
}

}  // namespace netfilter
