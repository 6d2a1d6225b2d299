#include "pipeline/send_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "config/documents.h"
#include "config/rule.h"
#include "pipeline/duplicate_log.h"
#include "pipeline/pending_journal.h"
#include "pipeline/simple_invoice.h"
#include "platform/scoped_env.h"
#include "step_fixture.h"
#include "transport/curl_transfer.h"
#include "transport/http_client.h"
#include "transport/input_gate_client.h"
#include "transport/sim_fixture.h"
#include "transport/transport_settings.h"
#include "support/fake_security_client.h"
#include "transport/security_client.h"

namespace belmor::korvex {
namespace {

using namespace testing;  // NOLINT: the fixture helpers
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using belmor::testing::FakeSecurityClient;

// A trust center in memory: what the send step uploads, lists, reads and
// confirms, with the answers a test chooses.
class SendGate : public InputGateClient {
 public:
  SendGate() : InputGateClient(nullptr, "http://localhost:8443/gate/nord") {}

  bool Connect(const std::string& product, const std::string& edition) override {
    calls.push_back("connect " + product + " " + edition);
    connected = connects;
    return connected;
  }
  void CloseSession() override {
    calls.push_back("close");
    connected = false;
  }
  bool IsConnected() const override { return connected; }

  std::vector<std::shared_ptr<LogRecord>> Write(const std::string& invoice, bool asBase64) override {
    calls.push_back(asBase64 ? "write2" : "write");
    uploads.push_back(invoice);
    failed = true;
    if (onWrite) return onWrite(failed);
    failed = false;
    return {Message(mlInfo, mcModule, 0, "accepted")};
  }
  bool WriteFailed() const override { return failed; }

  std::shared_ptr<std::vector<std::string>> EnumResponses(const std::string&, const std::string&,
                                                          const std::string& filter) override {
    calls.push_back("enum " + filter);
    if (onEnum) onEnum();
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& [name, text] : responses) names->push_back(name);
    return names;
  }
  std::string ReadResponse(const std::string&, const std::string&, const std::string& name, bool confirm) override {
    calls.push_back((confirm ? "confirm " : "read ") + name);
    if (confirm && onConfirm) onConfirm(name);
    return responses.count(name) ? responses[name] : "";
  }
  std::shared_ptr<VersionInfo> QueryNewVersion(const std::string& buildDate, std::string language) override {
    calls.push_back("version " + buildDate + " " + language);
    return newVersion;
  }

  static std::shared_ptr<LogRecord> Message(int32_t level, int32_t mclass, int32_t code, const std::string& text) {
    return std::make_shared<LogRecord>(level, mclass, moPSender, code, "", text);
  }

  // Calls with exactly this text, or starting with it when it ends in "*".
  int Count(const std::string& call) const {
    const bool prefix = !call.empty() && call.back() == '*';
    const std::string head = prefix ? call.substr(0, call.size() - 1) : call;
    int n = 0;
    for (const auto& c : calls) n += prefix ? c.rfind(head, 0) == 0 : c == head;
    return n;
  }

  bool connects = true;
  bool connected = false;
  bool failed = false;
  // Decides the answer of each upload; sets the write-failed flag through its argument.
  std::function<std::vector<std::shared_ptr<LogRecord>>(bool& failed)> onWrite;
  std::function<void()> onEnum;
  std::function<void(const std::string& name)> onConfirm;
  std::map<std::string, std::string> responses;
  std::shared_ptr<VersionInfo> newVersion;
  std::vector<std::string> calls;
  std::vector<std::string> uploads;
};

// Invoices encrypted for trust center 1 by the real transform step, waiting
// in work "output", and an engine whose gate is the SendGate.
bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct SendBench {
  SendBench() {
    engine->SetSecurityClient(std::make_shared<FakeSecurityClient>());
    engine->SetCredentialCache(env.config->GetCredentialCache());
    engine->SetDuplicateLog(duplicates);
    engine->SetInputGateClient(gate);
    env.config->SetArchive(true);
    env.config->SetZsrDownFilter("");
    env.config->SetDebug(true);
    engine->SetLanguage("de");
    // The response download reports with an origin of its own.
    engine->SetResponseMessagesEnabled(true);
    duplicates->Reset();
  }

  // Transforms the fixture invoices under the given names into work "output".
  void Prepare(const std::map<std::string, std::string>& invoices) {
    for (const auto& [name, fixture] : invoices) WriteFile(valid + "/" + name, Invoice(fixture));
    engine->RunTransformStep();
    ASSERT_EQ(Names(output).size(), invoices.size());
    for (const auto& [name, fixture] : invoices) sent[name] = ReadFile(output + "/" + name);
    env.sink->reports.clear();
  }

  // The duplicate-check summary of what was sent under name.
  std::shared_ptr<SimpleInvoice> SummaryOf(const std::string& name) {
    const std::string& text = sent.at(name);
    const std::shared_ptr<Rule> rule = env.config->FindRule(text);
    XmlDoc document(text);
    const std::shared_ptr<XmlDoc> keys = rule->DuplicateCheck()->Apply(document);
    return SimpleInvoiceXmlParser().Parse(keys ? keys->ToString() : "");
  }

  std::vector<Report>& Reports() { return env.sink->reports; }
  std::string Archive() const { return env.config->GetPathArchive().ToString(); }
  std::string Responses() const { return env.Dir("responses"); }

  StepEnvironment env;
  std::shared_ptr<Korvex>& engine = env.engine;
  std::shared_ptr<SendGate> gate = std::make_shared<SendGate>();
  std::shared_ptr<DuplicateLog> duplicates =
      std::make_shared<DuplicateLog>(env.config->GetDuplicateLogPath().ToString());
  std::string valid = env.Dir("valid");
  std::string output = env.Dir("output");
  std::map<std::string, std::string> sent;
};

Report Sender(int32_t level, int32_t code, const std::string& file, const std::string& message) {
  return {level, mcModule, moPSender, code, file, message};
}
Report Downloader(int32_t level, int32_t code, const std::string& file, const std::string& message) {
  return {level, mcModule, moPDownloader, code, file, message};
}

TEST(SendStepTest, UploadsArchivesAndRecordsEachInvoice) {
  SendBench b;
  b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}});

  b.engine->RunSendStep();

  EXPECT_THAT(b.gate->uploads, UnorderedElementsAre(b.sent["a.xml"], b.sent["b.xml"]));
  EXPECT_EQ(b.gate->calls.front(), "connect korvex ordiva");
  EXPECT_EQ(b.gate->calls.back(), "close");
  EXPECT_EQ(b.gate->Count("version 20230413 DE"), 0);  // the gate upper-cases, not the step
  EXPECT_EQ(b.gate->Count("version 20230413 de"), 1);
  EXPECT_EQ(b.gate->Count("enum*"), 0) << "no response filter set";
  EXPECT_THAT(Names(b.output), IsEmpty());
  EXPECT_THAT(Names(b.Archive()), ElementsAre("a.xml", "b.xml"));
  EXPECT_EQ(ReadFile(b.Archive() + "a.xml"), b.sent["a.xml"]);
  EXPECT_THAT(b.Reports(), Contains(Report{mlInfo, mcModule, moPSender, 0, "", "accepted"}));
  EXPECT_THAT(b.Reports(), Contains(Sender(mlInfo, 2, "a.xml", Text(29))));

  // Both invoices are now known as sent, also to a log read afresh from disk.
  DuplicateLog reread(b.env.config->GetDuplicateLogPath().ToString());
  ASSERT_TRUE(reread.Load());
  for (const char* name : {"a.xml", "b.xml"}) {
    ASSERT_THAT(b.SummaryOf(name)->GetID(), HasSubstr("R-2026-000")) << name;
    EXPECT_TRUE(reread.IsDuplicate(b.SummaryOf(name))) << name;
  }
}

TEST(SendStepTest, EachGateAnswerDecidesWhereTheInvoiceGoes) {
  using Records = std::vector<std::shared_ptr<LogRecord>>;
  // A report of the sender; text is a catalogue number, or 0 for literal.
  struct Expected {
    int32_t level;
    int32_t code;
    const char* file;
    int text;
    const char* literal = "";
  };
  const struct Case {
    const char* what;
    std::function<Records(bool&)> answer;
    bool archive;
    // Where the file is afterwards: "output", "archive", "err" or "" (deleted).
    const char* where;
    bool recorded;
    std::vector<Expected> reports;
  } cases[] = {
      {"failed exchange", [](bool&) { return Records{}; }, true, "output", false,
       {{mlError, 17, "a.xml", 17}, {mlWarning, 3, "a.xml", 30}}},
      // The gate may have taken what it answered for: not sent again unseen,
      // and the practice is told to ask the trust center.
      {"unreadable reply",
       [](bool&) -> Records { throw common::RuntimeException("InputGateClient::SendRequest: xmlrpc fault"); }, true,
       "err", false, {{mlError, 18, "a.xml", 65}}},
      {"outcome unknown",
       [](bool&) -> Records { throw UnknownOutcomeException("InputGateClient::Write: outcome unknown", "status 0"); },
       true, "err", false, {{mlError, 18, "a.xml", 65}}},
      // Told by its class, not its text: one whose words read like a refusal
      // is still an answer that could not be read.
      {"unreadable reply that reads like a fault",
       [](bool&) -> Records {
         throw common::RuntimeException("InputGateClient::SendRequest: xmlrpc fault",
                                        "status 200, 80 bytes, fault 0 ()");
       },
       true, "err", false, {{mlError, 18, "a.xml", 65}}},
      // The gate read the invoice and refused it: sent again with the next run.
      {"fault",
       [](bool&) -> Records {
         throw GateFaultException("InputGateClient::SendRequest: xmlrpc fault", "status 200, 80 bytes, fault 1 (no)");
       },
       true, "output", false, {{mlError, 17, "a.xml", 17}}},
      {"reply of the wrong shape", [](bool&) -> Records { throw RpcError("Invalid type conversion"); }, true, "err",
       false, {{mlError, 18, "a.xml", 65}}},
      // The token service failed before the upload: nothing went out.
      {"no token",
       [](bool&) -> Records {
         throw TokenRequestException("HttpClient: no bearer token", RpcError("Invalid type conversion"));
       },
       true, "output", false, {{mlError, 17, "a.xml", 17}}},
      {"other failure", [](bool&) -> Records { throw std::runtime_error("unexpected"); }, true, "err", false,
       {{mlError, 18, "a.xml", 65}}},
      {"module error",
       [](bool& failed) {
         failed = true;
         return Records{SendGate::Message(mlError, mcModule, 9, "rejected")};
       },
       true, "err", false, {{mlError, 9, "", 0, "rejected"}, {mlError, 17, "a.xml", 17}}},
      {"taken without a message",
       [](bool& failed) {
         failed = false;
         return Records{};
       },
       true, "archive", true, {{mlInfo, 2, "a.xml", 29}}},
      {"taken, archive off",
       [](bool& failed) {
         failed = false;
         return Records{SendGate::Message(mlInfo, mcModule, 0, "ok")};
       },
       false, "", true, {{mlInfo, 2, "a.xml", 29}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendBench b;
    b.env.config->SetArchive(c.archive);
    b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}});
    b.gate->onWrite = c.answer;

    b.engine->RunSendStep();

    const std::string where = c.where;
    EXPECT_EQ(Names(b.output), where == "output" ? std::vector<std::string>{"a.xml"} : std::vector<std::string>{});
    EXPECT_EQ(Names(b.Archive()), where == "archive" ? std::vector<std::string>{"a.xml"} : std::vector<std::string>{});
    EXPECT_EQ(Names(b.env.ErrorDir()), where == "err" ? std::vector<std::string>{"a.xml"} : std::vector<std::string>{});
    EXPECT_EQ(b.duplicates->IsDuplicate(b.SummaryOf("a.xml")), c.recorded);
    for (const Expected& e : c.reports) {
      EXPECT_THAT(b.Reports(), Contains(Sender(e.level, e.code, e.file, e.text ? Text(e.text) : e.literal)));
    }
    // An unknown outcome is not also called a failed transmission.
    const bool failed = std::any_of(c.reports.begin(), c.reports.end(), [](const Expected& e) { return e.code == 17; });
    const auto failures = std::count(b.Reports().begin(), b.Reports().end(), Sender(mlError, 17, "a.xml", Text(17)));
    EXPECT_EQ(failures, failed ? 1 : 0) << "failed-transmission reports";
    EXPECT_EQ(b.gate->calls.back(), "close");
  }
}

// The real gate client against the test trust center: what a refusal, an
// unreadable answer and a failed exchange look like on the wire.
struct SimSendBench : SendBench {
  SimSendBench() {
    engine->SetInputGateClient(std::make_shared<InputGateClient>(nullptr, sim.BaseUrl() + "/gate/nord"));
  }
  // Runs the step as the engine does, but with the transport settings of
  // this test: the engine's run would publish those of the settings file.
  void RunSendStep(long noProgressSeconds = 60) {
    SetAccessTokenProvider(std::make_shared<FixedTokenProvider>(TrustCenterSim::kValidToken));
    TransportSettings settings;
    settings.caFile = sim.CaFile();
    settings.noProgressSeconds = noProgressSeconds;
    SetTransportSettings(settings);
    std::make_shared<SendStep>(engine)->Run();
  }
  ~SimSendBench() {
    SetAccessTokenProvider(nullptr);
    SetTransportSettings(TransportSettings());
    // A test that cancelled leaves the next one its transfers.
    ResumeTransfers();
  }

  // The XML-RPC methods the trust center received, in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const std::string& line : sim.RequestLog()) {
      const LoggedRequest request = ParseLoggedRequest(line);
      if (!request.rpcMethod.empty()) methods.push_back(request.rpcMethod);
    }
    return methods;
  }

  TrustCenterSim sim;
};

// What a run killed in the middle of an upload leaves in the journal, and
// what the next run makes of it before it sends anything.
TEST(SendStepTest, AnUploadCutOffByTheEndOfTheLastRunIsNeverSentAgainBlindly) {
  const struct Case {
    const char* what;
    char state;          // the last record of a.xml's upload
    bool sameBytes;      // the file in "output" is the one that went out
    bool knownAsSent;    // the duplicate log already holds it
    const char* where;   // where a.xml is afterwards: "archive", "err", "uploaded"
  } cases[] = {
      {"begun, never answered", 'P', true, false, "err"},
      {"begun, and the duplicate log has it", 'P', true, true, "archive"},
      {"taken by the gate, not yet archived", 'S', true, false, "archive"},
      {"a new file of the same name", 'P', false, false, "uploaded"},
      {"a definite answer came", 'D', true, false, "uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendBench b;
    b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}});
    const std::string work = b.env.config->GetDuplicateLogPath().DirectoryString();
    PendingJournal journal(work + "korvex.pending");
    PendingJournal::Entry entry;
    entry.state = static_cast<PendingJournal::State>(c.state);
    entry.time = 1765400000;
    entry.sha256 = PendingJournal::Sha256Hex(c.sameBytes ? b.sent["a.xml"] : std::string("other bytes"));
    entry.name = "a.xml";
    journal.Append(entry);
    if (c.knownAsSent) b.duplicates->Add(b.SummaryOf("a.xml"));

    b.engine->RunSendStep();

    const std::string where = c.where;
    const bool uploaded = std::count(b.gate->uploads.begin(), b.gate->uploads.end(), b.sent["a.xml"]) == 1;
    EXPECT_EQ(uploaded, where == "uploaded");
    EXPECT_EQ(std::count(b.gate->uploads.begin(), b.gate->uploads.end(), b.sent["b.xml"]), 1) << "b.xml goes as usual";
    EXPECT_THAT(Names(b.output), IsEmpty());
    EXPECT_EQ(Names(b.env.ErrorDir()), where == "err" ? std::vector<std::string>{"a.xml"} : std::vector<std::string>{});
    EXPECT_EQ(std::count(b.Reports().begin(), b.Reports().end(), Sender(mlError, 18, "a.xml", Text(65))),
              where == "err" ? 1 : 0);
    // What the journal keeps: the held invoice, and where it is.
    std::vector<std::string> held;
    for (const PendingJournal::Entry& e : journal.Read()) {
      if (e.state == PendingJournal::State::kHeld) held.push_back(e.name + " " + e.held);
    }
    const std::string heldPath = b.env.ErrorDir().substr(work.size()) + "a.xml";
    EXPECT_EQ(held, where == "err" ? std::vector<std::string>{"a.xml " + heldPath} : std::vector<std::string>{});
    if (where != "err") continue;

    // The held invoice is no duplicate: exported again by the practice, it goes.
    WriteFile(b.output + "/a.xml", b.sent["a.xml"]);
    b.engine->RunSendStep();
    EXPECT_EQ(std::count(b.gate->uploads.begin(), b.gate->uploads.end(), b.sent["a.xml"]), 1);
    EXPECT_THAT(Names(b.output), IsEmpty());
  }
}

TEST(SendStepTest, OnlyADefiniteAnswerLetsAnInvoiceGoAgain) {
  const struct Case {
    const char* fault;
    // The gate's answer leaves no doubt that it did not take the upload:
    // both invoices are tried and wait in "output". Otherwise the first one
    // tried is held in the error directory and the other waits untried.
    bool definite;
    bool notCopied;
  } cases[] = {
      {"xmlrpc_fault", true, false},
      {"http401", true, true},
      {"http503", true, true},
      {"http500", false, false},
      {"http502", false, false},
      {"http504", false, false},
      {"garbled", false, false},
      {"wrong_shape", false, false},
      // The gate stored the upload and closed the connection without a word.
      {"stored_drop", false, false},
      // ... or stored it and never answered in time.
      {"stored_hang", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SimSendBench b;
    b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}});
    // Every upload gets the same answer; no update is offered.
    b.sim.SetControl(std::string(R"({"fault": ")") + c.fault +
                     R"(", "fault_methods": ["korvex.inputgate.write2"], "hang_seconds": 30,
                        "new_version": {"currentVersion": "20230101", "url": "", "info": ""}})");

    b.RunSendStep(/*noProgressSeconds=*/2);

    const std::vector<std::string> both = {"a.xml", "b.xml"};
    const std::vector<std::string> methods = b.Methods();
    const auto uploads = std::count(methods.begin(), methods.end(), "korvex.inputgate.write2");
    EXPECT_THAT(Names(b.Archive()), IsEmpty());
    for (const std::string& name : both) EXPECT_FALSE(b.duplicates->IsDuplicate(b.SummaryOf(name))) << name;
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.back(), "korvex.session.close");
    if (c.definite) {
      EXPECT_EQ(Names(b.output), both);
      EXPECT_THAT(Names(b.env.ErrorDir()), IsEmpty());
      EXPECT_EQ(uploads, 2);
      for (const std::string& name : both) {
        EXPECT_THAT(b.Reports(), Contains(Sender(mlError, 17, name, Text(17)))) << name;
        EXPECT_EQ(std::count(b.Reports().begin(), b.Reports().end(), Sender(mlWarning, 3, name, Text(30))),
                  c.notCopied ? 1 : 0)
            << name;
        EXPECT_THAT(b.Reports(), Not(Contains(Sender(mlError, 18, name, Text(65))))) << name;
      }
      continue;
    }
    // Exactly one upload went out, on one connection: nothing sent twice,
    // not even by the transport's retry of a connection that died.
    EXPECT_EQ(uploads, 1);
    std::vector<std::string> held;
    for (const Report& r : b.Reports()) {
      if (r == Sender(mlError, 18, r.fileName, Text(65))) held.push_back(r.fileName);
    }
    ASSERT_EQ(held.size(), 1u);
    const std::string waiting = held[0] == "a.xml" ? "b.xml" : "a.xml";
    EXPECT_EQ(Names(b.env.ErrorDir()), held);
    EXPECT_EQ(Names(b.output), std::vector<std::string>{waiting});
    EXPECT_THAT(b.Reports(), Contains(Sender(mlWarning, 20, waiting, Text(66))));
    EXPECT_THAT(b.Reports(), Not(Contains(Sender(mlError, 17, held[0], Text(17)))));
  }
}

TEST(SendStepTest, AnInputGateThatCannotBeReachedEndsTheSendingAtTheFirstInvoice) {
  SimSendBench b;
  b.env.config->SetZsrDownFilter("*");
  b.Prepare(
      {{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}, {"c.xml", "invoice-1.0-valid.xml"}});
  b.sim.SetControl(R"({"input_port": )" + std::to_string(belmor::testing::ClosedLoopbackPort()) +
                   R"(, "new_version": {"currentVersion": "20230101", "url": "", "info": ""}})");

  b.RunSendStep();

  // Nothing went out; all three wait for the next run, each told so by name,
  // and only the one tried is a failed transmission.
  const std::vector<std::string> all = {"a.xml", "b.xml", "c.xml"};
  EXPECT_EQ(Names(b.output), all);
  EXPECT_THAT(Names(b.env.ErrorDir()), IsEmpty());
  int tried = 0;
  for (const std::string& name : all) {
    EXPECT_THAT(b.Reports(), Contains(Sender(mlWarning, 20, name, Text(66)))) << name;
    tried +=
        static_cast<int>(std::count(b.Reports().begin(), b.Reports().end(), Sender(mlError, 17, name, Text(17))));
  }
  EXPECT_EQ(tried, 1);
  // The run still fetched the responses, asked for the version and closed.
  const std::vector<std::string> methods = b.Methods();
  EXPECT_THAT(methods, Contains("korvex.responsegate.enum"));
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back(), "korvex.session.close");
}

// However the trust center fails a run, each invoice ends it named once:
// passed on, held, refused or waiting for the next run; the closing report
// counts the faulty ones, and a count of the waiting ones follows it.
TEST(SendStepTest, EveryInvoiceARunCouldNotSendIsNamedAndCounted) {
  const struct Case {
    const char* what;
    // The gate client's URL names a port where nothing listens.
    bool gateUnreachable;
    // Control of the test trust center; its input gate where nothing listens
    // when inputUnreachable.
    const char* control;
    bool inputUnreachable;
    int held;     // in the error directory, outcome unknown (18)
    int refused;  // refused by the gate and left in "output" (17, 3)
    int waiting;  // left in "output" for the next run (20)
  } cases[] = {
      {"trust center unreachable at connect", true, "", false, 0, 0, 3},
      {"500 on session.new", false, R"("fault": "http500", "fault_methods": ["korvex.session.new"],)", false, 0, 0, 3},
      {"input gate unreachable at the first upload", false, "", true, 0, 0, 3},
      {"500 on upload", false, R"("fault": "http500", "fault_methods": ["korvex.inputgate.write2"],)", false, 1, 0, 2},
      {"503 on upload", false, R"("fault": "http503", "fault_methods": ["korvex.inputgate.write2"],)", false, 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimSendBench b;
    b.env.config->SetZsrDownFilter("*");
    if (c.gateUnreachable) {
      b.engine->SetInputGateClient(
          std::make_shared<InputGateClient>(nullptr, "http://localhost:" + std::to_string(belmor::testing::ClosedLoopbackPort()) + "/gate/nord"));
    }
    b.Prepare(
        {{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}, {"c.xml", "invoice-1.0-valid.xml"}});
    std::string control = std::string("{") + c.control;
    if (c.inputUnreachable) control += R"("input_port": )" + std::to_string(belmor::testing::ClosedLoopbackPort()) + ",";
    b.sim.SetControl(control + R"("new_version": {"currentVersion": "20230101", "url": "", "info": ""}})");

    b.RunSendStep();

    std::map<std::string, std::vector<std::string>> fates;
    for (const Report& r : b.Reports()) {
      if (r.origin != moPSender || r.mclass != mcModule || r.fileName.empty()) continue;
      if (r == Sender(mlError, 18, r.fileName, Text(65))) fates[r.fileName].push_back("held");
      if (r == Sender(mlWarning, 3, r.fileName, Text(30))) fates[r.fileName].push_back("refused");
      if (r == Sender(mlWarning, 20, r.fileName, Text(66))) fates[r.fileName].push_back("waiting");
    }
    int held = 0, refused = 0, waiting = 0;
    for (const std::string name : {"a.xml", "b.xml", "c.xml"}) {
      ASSERT_EQ(fates[name].size(), 1u) << name << " is named once, by its fate";
      held += fates[name][0] == "held";
      refused += fates[name][0] == "refused";
      waiting += fates[name][0] == "waiting";
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(waiting, c.waiting);
    EXPECT_EQ(Names(b.output).size(), static_cast<size_t>(c.refused + c.waiting));
    EXPECT_EQ(Names(b.env.ErrorDir()).size(), static_cast<size_t>(c.held));
    // The run says once that it had no connection, also when the response
    // download cannot connect either.
    EXPECT_LE(std::count(b.Reports().begin(), b.Reports().end(), Sender(mlError, 16, "", Text(16))), 1);

    // The closing report as ever, then the waiting ones counted.
    const std::string closing = "Senden/Empfangen abgeschlossen: 0 kopiert, " + std::to_string(c.held + c.refused) +
                                " fehlerhafte Rechnungsdateien";
    std::vector<Report> tail;
    for (const Report& r : b.Reports()) {
      if (r.origin == moPSender && r.level != mlDebug) tail.push_back(r);
    }
    ASSERT_GE(tail.size(), 2u);
    if (c.waiting > 0) {
      EXPECT_EQ(tail[tail.size() - 2], Sender(mlInfo, 1, "", closing));
      EXPECT_EQ(tail.back(), (Report{mlInfo, mcCount, moPSender, c.waiting, "",
                                     std::to_string(c.waiting) + " Rechnungen warten auf den nächsten Lauf"}));
    } else {
      EXPECT_EQ(tail.back(), Sender(mlInfo, 1, "", closing));
    }
  }
}

TEST(SendStepTest, CancelEndsARunHungInAnUploadWithinSeconds) {
  SimSendBench b;
  b.env.config->SetZsrDownFilter("*");
  b.Prepare(
      {{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}, {"c.xml", "invoice-1.0-valid.xml"}});
  // The gate stores the upload and then says nothing for ten minutes.
  b.sim.SetControl(R"({"fault": "stored_hang", "fault_methods": ["korvex.inputgate.write2"], "hang_seconds": 600})");

  std::thread run([&] { b.RunSendStep(); });
  const bool stored = Eventually([&] { return b.sim.Uploads().size() == 1; });
  const auto cancelled = std::chrono::steady_clock::now();
  b.engine->Cancel();
  run.join();
  const auto took = std::chrono::steady_clock::now() - cancelled;
  ASSERT_TRUE(stored);

  // Aimed at 5 s; the bound leaves room for a loaded machine, and is far
  // below the minutes a hung gate held the run before.
  EXPECT_LT(took, std::chrono::seconds(20));
  // The upload under way may have been stored: held. The others were never
  // tried and wait; nothing else was asked of the trust center but the close.
  std::vector<std::string> held;
  for (const Report& r : b.Reports()) {
    if (r == Sender(mlError, 18, r.fileName, Text(65))) held.push_back(r.fileName);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Names(b.env.ErrorDir()), held);
  EXPECT_EQ(Names(b.output).size(), 2u);
  EXPECT_THAT(b.Reports(), Contains(Sender(mlWarning, 5, "", Text(32))));
  const std::vector<std::string> methods = b.Methods();
  EXPECT_THAT(methods, Not(Contains("korvex.responsegate.enum")));
  EXPECT_THAT(methods, Not(Contains("korvex.querynewversion2")));
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back(), "korvex.session.close");
}

TEST(SendStepTest, ARefusalDoesNotMarkTheNextUnreadableAnswerAsOne) {
  SimSendBench b;
  b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}});
  // The first upload is refused, the answer to the second breaks off.
  b.sim.SetControl(R"({"fault_cycle": ["xmlrpc_fault", "garbled"], "fault_methods": ["korvex.inputgate.write2"],
                       "new_version": {"currentVersion": "20230101", "url": "", "info": ""}})");

  b.RunSendStep();

  std::vector<std::string> order;
  for (const Report& r : b.Reports()) {
    if (r == Sender(mlError, 17, r.fileName, Text(17)) || r == Sender(mlError, 18, r.fileName, Text(65))) {
      order.push_back(r.fileName + (r.code == 18 ? " held" : " refused"));
    }
  }
  ASSERT_EQ(order.size(), 2u);
  const std::string first = order[0].substr(0, 5);
  const std::string second = order[1].substr(0, 5);
  EXPECT_EQ(order[0], first + " refused");
  EXPECT_EQ(order[1], second + " held");
  EXPECT_EQ(Names(b.output), std::vector<std::string>{first});
  EXPECT_EQ(Names(b.env.ErrorDir()), std::vector<std::string>{second});
}

TEST(SendStepTest, WithoutAGateClientTheRunStillEnds) {
  // What a failed or cancelled configuration download leaves behind.
  SendBench b;
  b.env.config->SetZsrDownFilter("*");
  b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}});
  b.engine->SetInputGateClient(nullptr);

  b.engine->RunSendStep();

  EXPECT_THAT(Names(b.output), ElementsAre("a.xml"));
  EXPECT_THAT(b.Reports(), Contains(Sender(mlError, 16, "", Text(16))));
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlError, 0, "", Text(53))));
  ASSERT_GE(b.Reports().size(), 2u);
  EXPECT_EQ(b.Reports()[b.Reports().size() - 2],
            Sender(mlInfo, 1, "", "Senden/Empfangen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
  EXPECT_EQ(b.Reports().back(),
            (Report{mlInfo, mcCount, moPSender, 1, "", "1 Rechnungen warten auf den nächsten Lauf"}));
}

TEST(SendStepTest, AnInvoiceTheLogCouldNotKeepIsReported) {
  SendBench b;
  b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}});
  // The log's file is replaced by a directory: no write reaches the disk.
  const std::string logPath = b.env.config->GetDuplicateLogPath().ToString();
  std::filesystem::remove(logPath);
  std::filesystem::create_directories(logPath);

  b.engine->RunSendStep();

  EXPECT_THAT(Names(b.Archive()), ElementsAre("a.xml", "b.xml"));
  for (const char* name : {"a.xml", "b.xml"}) {
    EXPECT_THAT(b.Reports(), Contains(Sender(mlError, 13, name, Text(38)))) << name;
    // Still known to this process: no second upload in this run.
    EXPECT_TRUE(b.duplicates->IsDuplicate(b.SummaryOf(name))) << name;
  }
  EXPECT_EQ(b.env.sink->WithCode(13).size(), 2u);
}

TEST(SendStepTest, InvoicesWithoutAnIdAreAllSent) {
  // A trust center whose duplicate check finds no invoice number in what it
  // gets to see: every summary lacks the ID.
  SendBench b;
  b.Prepare(
      {{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}, {"c.xml", "invoice-1.0-valid.xml"}});
  b.env.ReloadConfiguration([](std::map<std::string, std::string>& files) {
    for (const char* keys : {"keys-1.0.xsl", "keys-2.0.xsl"}) {
      std::string& text = files.at(keys);
      const std::string id = "<ID><xsl:value-of select=\"$invoice/inv:number\"/></ID>";
      ASSERT_NE(text.find(id), std::string::npos) << keys;
      text.replace(text.find(id), id.size(), "<ID/>");
    }
  });
  ASSERT_TRUE(b.SummaryOf("a.xml")->GetID().empty());
  ASSERT_FALSE(b.SummaryOf("a.xml")->GetAmount().empty());

  b.engine->RunSendStep();

  EXPECT_EQ(b.gate->uploads.size(), 3u);
  EXPECT_THAT(Names(b.Archive()), ElementsAre("a.xml", "b.xml", "c.xml"));
  EXPECT_THAT(b.env.sink->WithCode(12), IsEmpty());
  for (const char* name : {"a.xml", "b.xml", "c.xml"}) {
    int debugReports = 0;
    for (const Report& r : b.Reports()) debugReports += r.level == mlDebug && r.fileName == name;
    EXPECT_EQ(debugReports, 1) << name;
  }
}

TEST(SendStepTest, AnInvoiceKnownAsSentDoesNotGoOutAgain) {
  SendBench b;
  // The same invoice twice in one batch: the first copy goes, the second is a duplicate.
  b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"copy.xml", "invoice-1.0-valid.xml"}});
  b.engine->RunSendStep();
  ASSERT_EQ(b.gate->uploads.size(), 1u);
  EXPECT_THAT(Names(b.Archive()).size() + Names(b.env.ErrorDir()).size(), 2u);
  const std::string duplicate = Names(b.env.ErrorDir()).at(0);
  EXPECT_THAT(b.Reports(), Contains(Sender(mlError, 12, duplicate, Text(23))));

  // A file still in "output" although its upload was answered and recorded
  // (the run ended in between): no second upload.
  SendBench again;
  again.Prepare({{"b.xml", "invoice-2.0-valid.xml"}});
  again.duplicates->Add(again.SummaryOf("b.xml"));
  again.engine->RunSendStep();
  EXPECT_THAT(again.gate->uploads, IsEmpty());
  EXPECT_THAT(Names(again.env.ErrorDir()), ElementsAre("b.xml"));
}

TEST(SendStepTest, WrongCenterAndNoConnectionSendNothing) {
  {
    SCOPED_TRACE("encrypted for another center");
    SendBench b;
    b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}});
    b.env.config->SelectCenter(2);
    b.engine->RunSendStep();
    EXPECT_THAT(b.gate->uploads, IsEmpty());
    EXPECT_THAT(Names(b.env.ErrorDir()), ElementsAre("a.xml"));
    EXPECT_THAT(b.Reports(), Contains(Sender(mlError, 22, "a.xml", Text(25))));
  }
  {
    SCOPED_TRACE("no connection");
    SendBench b;
    b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}});
    b.gate->connects = false;
    b.engine->RunSendStep();
    EXPECT_THAT(b.gate->uploads, IsEmpty());
    EXPECT_THAT(Names(b.output), ElementsAre("a.xml"));
    EXPECT_THAT(b.Reports(), Contains(Sender(mlError, 16, "", Text(16))));
    EXPECT_EQ(b.gate->Count("version*"), 1) << "the version check still runs";
  }
}

TEST(SendStepTest, ResponsesAreStoredInsideTheWorkAreaAndConfirmedOnlyWhenStored) {
  SendBench b;
  b.env.config->SetZsrDownFilter("*");
  b.gate->responses = {{"r1.pdf", "<answer>1</answer>"},
                       {"plain", "<answer>2</answer>"},
                       {"empty.xml", ""},
                       {"../../x.txt", "<answer>3</answer>"},
                       {"/etc/y", "<answer>4</answer>"},
                       {"..", "<answer>5</answer>"},
                       {"sub\\..", "<answer>6</answer>"}};

  b.engine->RunSendStep();

  EXPECT_THAT(Names(b.Responses()), ElementsAre("plain.xml", "r1.xml", "x.xml", "y.xml"));
  EXPECT_EQ(ReadFile(b.Responses() + "/r1.xml"), "<answer>1</answer>");
  EXPECT_EQ(ReadFile(b.Responses() + "/x.xml"), "<answer>3</answer>");
  for (const char* name : {"r1.pdf", "plain", "../../x.txt", "/etc/y"}) {
    EXPECT_EQ(b.gate->Count("confirm " + std::string(name)), 1) << name;
  }
  for (const char* name : {"empty.xml", "..", "sub\\.."}) EXPECT_EQ(b.gate->Count("confirm " + std::string(name)), 0) << name;
  EXPECT_EQ(b.gate->Count("read .."), 0) << "a refused name is not even fetched";
  EXPECT_EQ(b.gate->Count("read sub\\.."), 0);
  EXPECT_EQ(b.gate->Count("enum *"), 1);
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlInfo, 0, "", Text(51))));
  EXPECT_THAT(b.Reports(), Contains(Report{mlInfo, mcCount, moPDownloader, 7, "", "7 Dateien werden bearbeitet"}));
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlInfo, 2, "r1.xml", Text(52))));
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlWarning, 3, "empty.xml", Text(53))));
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlWarning, 3, "..", Text(53))));
  // The version check after the download reports nothing.
  ASSERT_GE(b.Reports().size(), 2u);
  EXPECT_EQ(b.Reports()[b.Reports().size() - 2], Downloader(mlInfo, 1, "", Text(54)));
  EXPECT_FALSE(std::filesystem::exists(b.env.work.Sub("x.xml")));
  EXPECT_EQ(b.gate->calls.back(), "close");
  // Made by the step, for the user alone, like the day's archive.
  for (const std::string& dir : {b.Responses(), b.Archive()}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all) << dir;
  }
}

TEST(SendStepTest, ResponsesNeverReplaceOneAnotherAndAreOnDiskBeforeTheyAreConfirmed) {
  SendBench b;
  b.env.config->SetZsrDownFilter("*");
  // Not yet delivered by the write step.
  WriteFile(b.Responses() + "/r1.xml", "<earlier/>");
  b.gate->responses = {{"r1.pdf", "<answer>pdf</answer>"}, {"r1.xml", "<answer>xml</answer>"}};
  // What lies in "responses" whenever the gate is told it may drop a response.
  std::vector<std::vector<std::string>> atConfirm;
  b.gate->onConfirm = [&](const std::string&) { atConfirm.push_back(Names(b.Responses())); };

  b.engine->RunSendStep();

  EXPECT_THAT(Names(b.Responses()), ElementsAre("r1.1.xml", "r1.2.xml", "r1.xml"));
  EXPECT_EQ(ReadFile(b.Responses() + "/r1.xml"), "<earlier/>");
  EXPECT_EQ(ReadFile(b.Responses() + "/r1.1.xml"), "<answer>pdf</answer>");
  EXPECT_EQ(ReadFile(b.Responses() + "/r1.2.xml"), "<answer>xml</answer>");
  EXPECT_THAT(atConfirm, ElementsAre(ElementsAre("r1.1.xml", "r1.xml"), ElementsAre("r1.1.xml", "r1.2.xml", "r1.xml")));
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlInfo, 2, "r1.1.xml", Text(52))));
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlInfo, 2, "r1.2.xml", Text(52))));
  EXPECT_EQ(std::filesystem::status(b.Responses() + "/r1.2.xml").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SendStepTest, TemporariesAKilledDownloadLeftAreRemovedAtTheStart) {
  SendBench b;
  b.env.config->SetZsrDownFilter("*");
  const std::string responses = b.Responses();
  WriteFile(responses + "/.kx-tmp-17-0", "<answer>patient data</answer>");
  WriteFile(responses + "/r0.xml", "<answer>not delivered yet</answer>");
  b.gate->responses = {{"r1.pdf", "<answer>1</answer>"}};

  b.engine->RunSendStep();

  EXPECT_THAT(Names(responses), ElementsAre("r0.xml", "r1.xml"));
  EXPECT_EQ(ReadFile(responses + "/r0.xml"), "<answer>not delivered yet</answer>");
}

TEST(SendStepTest, CancelStopsTheResponseDownload) {
  SendBench b;
  b.env.config->SetZsrDownFilter("Z1");
  b.gate->responses = {{"a.xml", "<a/>"}, {"b.xml", "<b/>"}};
  // The user cancels while the list is on its way.
  b.gate->onEnum = [] { RunState::CancelFlag() = true; };
  b.engine->RunSendStep();
  RunState::CancelFlag() = false;
  EXPECT_EQ(b.gate->Count("enum Z1"), 1);
  EXPECT_EQ(b.gate->Count("read*"), 0);
  EXPECT_THAT(b.Reports(), Contains(Downloader(mlWarning, 5, "", Text(32))));
}

TEST(SendStepTest, NewerVersionIsOfferedByTextOrder) {
  const struct {
    const char* current;
    const char* url;
    bool offered;
  } cases[] = {
      {"20230412", "http://localhost/setup.exe", false}, {"20230413", "http://localhost/setup.exe", false},
      {"20230414", "http://localhost/setup.exe", true},  {"20231", "http://localhost/setup.exe", true},
      {"20240101", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    SendBench b;
    b.engine->SetAutoUpdate(false);
    b.gate->newVersion = std::make_shared<VersionInfo>();
    b.gate->newVersion->currentVersion = c.current;
    b.gate->newVersion->url = c.url;
    b.gate->newVersion->info = "Neu: alles besser";
    b.engine->RunSendStep();
    EXPECT_EQ(b.engine->GetUpdateAvailable(), c.offered ? 1 : 0);
    EXPECT_EQ(b.engine->GetUpdateMsg(), c.offered ? "Neu: alles besser" : "");
  }
}

// A run of the monitor's: someone at the screen may answer the update question.
struct SomeoneAtTheScreen {
  SomeoneAtTheScreen() { RunState::InteractiveFlag() = true; }
  ~SomeoneAtTheScreen() { RunState::InteractiveFlag() = false; }
};

TEST(SendStepTest, AnUpdateTheUserDeclinesIsNotDownloaded) {
  SomeoneAtTheScreen interactive;
  SendBench b;
  TempDir answers;
  const std::string asked = answers.Sub("asked");
  // The question goes to the confirm command, which records it and says No.
  const std::string command = answers.Sub("confirm.sh");
  WriteFile(command, "#!/bin/sh\nprintf '%s' \"$1\" > '" + asked + "'\nexit 1\n");
  std::filesystem::permissions(command, std::filesystem::perms::owner_all);
  belmor::testing::ScopedEnv confirm("KORVEX_CONFIRM", command);
  b.gate->newVersion = std::make_shared<VersionInfo>();
  b.gate->newVersion->currentVersion = "20240101";
  b.gate->newVersion->url = "http://localhost:1/kxp-setup-5.1.exe";
  b.gate->newVersion->info = "Version 5.1";

  b.engine->RunSendStep();

  EXPECT_EQ(ReadFile(asked), Text(2) + "\r\n\r\nVersion 5.1");
  EXPECT_EQ(b.engine->GetUpdateAvailable(), 1);
  EXPECT_FALSE(std::filesystem::exists(b.env.config->GetPathWork().ToString() + "kxp-setup-5.1.exe"));
}

// Updates come from the package manager: an accepted offer downloads and
// starts nothing, it opens the trust center's page, and only an https page
// on a host of this workstation's configuration.
TEST(SendStepTest, AnAcceptedUpdateOpensOnlyAnHttpsPageOfAConfiguredHost) {
  SomeoneAtTheScreen interactive;
  TempDir dir;
  const std::string confirm = dir.Sub("yes.sh");
  WriteFile(confirm, "#!/bin/sh\nexit 0\n");
  const std::string opened = dir.Sub("opened");
  const std::string browser = dir.Sub("browser.sh");
  WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
  for (const std::string& script : {confirm, browser}) {
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  belmor::testing::ScopedEnv yes("KORVEX_CONFIRM", confirm);
  belmor::testing::ScopedEnv recorder("KORVEX_BROWSER", browser);

  // The fixture configuration downloads from "http://localhost:8443/download".
  const auto offer = [](const std::string& url) {
    SendBench run;
    run.gate->newVersion = std::make_shared<VersionInfo>();
    run.gate->newVersion->currentVersion = "20240101";
    run.gate->newVersion->url = url;
    run.gate->newVersion->info = "Version 5.1";
    run.engine->RunSendStep();
    EXPECT_EQ(run.engine->GetUpdateAvailable(), 1);
    // Where a download would have been saved: under the URL's last name.
    for (const char* name : {"5.1", "passwd", "kxp-setup"}) {
      EXPECT_FALSE(std::filesystem::exists(run.env.config->GetPathWork().ToString() + name)) << name;
    }
  };
  for (const char* url : {"http://localhost:8443/updates/5.1", "https://other.localhost:8443/updates/5.1",
                          "https://localhost:8444/updates/5.1", "https://localhost.other.localhost:8443/updates/5.1",
                          "file:///etc/passwd", "https://localhost:8443@other.localhost/updates/5.1"}) {
    SCOPED_TRACE(url);
    offer(url);
  }
  const std::string configured = "https://localhost:8443/updates/5.1?lang=de";
  offer(configured);

  // The file exists before the browser has written its line: wait for the line.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(opened) && ReadFile(opened).ends_with('\n'); }));
  // The ignored ones ran first; had any reached the browser, it would be here too.
  EXPECT_EQ(ReadFile(opened), configured + "\n");
}

TEST(SendStepTest, SingleFileModeKeepsTheSessionForTheNextFile) {
  SendBench b;
  b.env.config->SetZsrDownFilter("*");
  b.Prepare({{"a.xml", "invoice-1.0-valid.xml"}, {"b.xml", "invoice-2.0-valid.xml"}});
  for (const char* name : {"a.xml", "b.xml"}) {
    RunState::SetSingleFileMode(true, name);
    b.engine->RunSendStep();
  }
  RunState::SetSingleFileMode(false, "");
  EXPECT_EQ(b.gate->uploads.size(), 2u);
  EXPECT_EQ(b.gate->Count("connect*"), 1);
  EXPECT_EQ(b.gate->Count("close*"), 0);
  EXPECT_EQ(b.gate->Count("enum*"), 0);
  EXPECT_EQ(b.gate->Count("version*"), 0);
}

TEST(SendStepTest, FileNamesFromTheNetworkStayPlainNames) {
  const struct {
    const char* name;
    const char* response;
  } responses[] = {
      {"answer.pdf", "answer.xml"}, {"answer", "answer.xml"},  {"a.b.c", "a.b.xml"}, {"../../x", "x.xml"},
      {"/etc/x", "x.xml"},          {"C:\\tmp\\r.txt", "r.xml"}, {"..", ""},        {"dir/..", ""},
      {"", ""},                     {"dir/", ""},              {".", ""},
  };
  for (const auto& c : responses) EXPECT_EQ(SendStep::ResponseFileName(c.name), c.response) << c.name;
}

}  // namespace
}  // namespace belmor::korvex
