// The route answer against a real routing table: a network namespace of the test's own with our
// tunnel on the split-default routes, a competing tunnel with a better default route, and a veth
// pair carrying the physical default route. Needs root; skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>
#include <cstring>
#include <thread>

#include "host/host_fakes.h"
#include "routes_inspector.h"
#include "runtime_channel.h"

namespace halvyn::runner {
namespace {

// Takes the first path in the list that is an executable file, without consulting PATH. An empty
// string means none was found, which the test turns into a skip.
QString ipTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (QFileInfo(path).isExecutable()) return path;
  }
  return {};
}

// Owns the namespace and the tunnel descriptors for one test. The process id in the name keeps two
// test processes apart, but two objects alive in one process would ask for the same name.
class Namespace {
 public:
  explicit Namespace(QString ip)
      : _ip(std::move(ip)), _name(QString("halvyn-routes-%1").arg(::getpid())) {
    _created = run({"netns", "add", _name});
  }
  ~Namespace() {
    // A TUN interface that is not persistent goes away with its last descriptor, so this removes
    // the tunnels before the namespace is deleted.
    for (int fd : _tunnels) ::close(fd);
    if (_created) run({"netns", "del", _name});
  }
  bool created() const { return _created; }

  // `ip -n <namespace> ...`
  bool in(QStringList arguments) {
    // The name is prepended first and "-n" second, so the final order is "-n", name, then the
    // caller's words.
    arguments.prepend(_name);
    arguments.prepend("-n");
    return run(arguments);
  }

  // Runs `work` on a thread that has entered the namespace.
  template <typename Work>
  void enter(Work work) {
    // setns with CLONE_NEWNET moves only the calling thread, so a throwaway thread enters and the
    // test's own thread never leaves its namespace. Joining before return keeps the captured
    // references valid.
    std::thread thread([&] {
      const int fd =
          ::open(("/run/netns/" + _name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
      // A failed ASSERT returns from this lambda alone: the work is skipped and the failure
      // recorded, but the code after enter still runs.
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
      ::close(fd);
      work();
    });
    thread.join();
  }

  // A tunnel held open by the test, so that it has a carrier like a running adapter.
  void openTunnel(const char* name) {
    enter([&] {
      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
      ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0) << std::strerror(errno);
      // Held until the destructor, because closing it would take the interface away. Descriptors
      // belong to the process, so this one outlives the thread that opened it.
      _tunnels.push_back(fd);
    });
  }

 private:
  bool run(const QStringList& arguments) {
    QProcess process;
    process.start(_ip, arguments);
    // waitForFinished also gives false when ip cannot be started or runs past 30 seconds, so those
    // cases count as failures too.
    const bool ok = process.waitForFinished(30000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    EXPECT_TRUE(ok) << arguments.join(' ').toStdString() << ": "
                    << process.readAllStandardError().toStdString();
    return ok;
  }

  QString _ip;
  QString _name;
  bool _created = false;
  std::vector<int> _tunnels;
};

TEST(RouteNamespace, ChannelReportsTheTunnelRoutesAndThePhysicalDefault) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const QString ip = ipTool();
  if (ip.isEmpty()) GTEST_SKIP() << "the ip tool is not installed";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";

  Namespace ns(ip);
  ASSERT_TRUE(ns.created());
  ns.openTunnel("HALVYN");
  ns.openTunnel("clash0");
  ASSERT_TRUE(ns.in({"link", "set", "HALVYN", "up"}));
  ASSERT_TRUE(ns.in({"addr", "add", "198.18.0.1/30", "dev", "HALVYN"}));
  // The two /1 halves together cover all of IPv4 and beat a /0 by prefix length, whatever its
  // metric.
  ASSERT_TRUE(ns.in({"route", "add", "0.0.0.0/1", "dev", "HALVYN"}));
  ASSERT_TRUE(ns.in({"route", "add", "128.0.0.0/1", "dev", "HALVYN"}));
  ASSERT_TRUE(ns.in({"link", "set", "clash0", "up"}));
  // Metric 5 beats the 100 on veth0, so the expected answer veth0 can only come from leaving the
  // tunnel out of the choice.
  ASSERT_TRUE(ns.in({"route", "add", "0.0.0.0/0", "dev", "clash0", "metric", "5"}));
  ASSERT_TRUE(ns.in({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}));
  ASSERT_TRUE(ns.in({"link", "set", "veth0", "up"}));
  ASSERT_TRUE(ns.in({"link", "set", "veth1", "up"}));
  ASSERT_TRUE(ns.in({"addr", "add", "10.77.0.1/24", "dev", "veth0"}));
  ASSERT_TRUE(
      ns.in({"route", "add", "default", "via", "10.77.0.2", "dev", "veth0", "metric", "100"}));

  // Each read goes through enter, so the table comes from the namespace although the caller stays
  // outside it.
  SystemRouteInspector routes([&ns] {
    RouteTableRead read;
    ns.enter([&] { read = readRouteTable(); });
    return read;
  });
  test::FakeLauncher launcher;
  RuntimeChannelHandler handler({false, "/nowhere", 1}, launcher, routes);
  ChannelMessenger messenger;
  MethodChannel channel(messenger.appSide(), "halvyn/runtime");
  messenger.runnerSide().setCallHandler("halvyn/runtime", [&](MethodCall call, PendingReply reply) {
    handler.handle(std::move(call), std::move(reply));
  });
  const ChannelValue answer = halvyn::test::runTask(channel.call("inspectNetworkRoutes"));

  ASSERT_TRUE(answer.isMap()) << answer.debugText();
  EXPECT_EQ(answer.get("outboundInterfaceName")->asString(), "veth0");
  std::vector<std::string> defaults;
  bool sawOwnSubnet = false;
  for (const ChannelValue& route : answer.get("routes")->asList()) {
    const std::string alias = route.get("InterfaceAlias")->asString();
    const std::string prefix = route.get("DestinationPrefix")->asString();
    EXPECT_FALSE(route.get("HardwareInterface")->asBool()) << alias;
    if (isDefaultRoutePrefix(prefix)) {
      defaults.push_back(alias + " " + prefix);
    } else {
      // Anything else reported sits on our own adapter: its subnet and its local addresses.
      EXPECT_EQ(alias, "HALVYN") << prefix;
      sawOwnSubnet = sawOwnSubnet || prefix == "198.18.0.0/30";
    }
  }
  EXPECT_TRUE(sawOwnSubnet);
  // The order of the kernel's table is not part of the expectation. Sorting by bytes puts "HALVYN"
  // before "clash0", as capitals come first.
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(defaults, (std::vector<std::string>{"HALVYN 0.0.0.0/1", "HALVYN 128.0.0.0/1",
                                                "clash0 0.0.0.0/0", "veth0 0.0.0.0/0"}));

  // Once our tunnel goes down, its routes count for nothing.
  ASSERT_TRUE(ns.in({"link", "set", "HALVYN", "down"}));
  const ChannelValue after = halvyn::test::runTask(channel.call("inspectNetworkRoutes"));
  for (const ChannelValue& route : after.get("routes")->asList()) {
    EXPECT_NE(route.get("InterfaceAlias")->asString(), "HALVYN");
  }
  EXPECT_EQ(after.get("outboundInterfaceName")->asString(), "veth0");
}

}  // namespace
}  // namespace halvyn::runner
