// The library of this folder holds no code of its own: its tests run the
// proxy (olvarn_net_proxy) in front of the PostgreSQL driver.
namespace olvarn {
int ProxyPostgreSQLTestsLinked() { return 1; }
}  // namespace olvarn
