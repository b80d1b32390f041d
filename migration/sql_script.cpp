#include "migration/sql_script.h"

#include "core/app_services.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "data/std_sdb.h"
#include "migration/progress_wait_window.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBSQLScript, TObject)

String RemoveSQLBlockComments(StringView text) {
  String result;
  result.reserve(text.size());
  bool inLiteral = false;
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (inLiteral) {
      result += c;
      if (c == u'\'') inLiteral = false;  // a doubled quote reopens at once
      ++i;
    } else if (c == u'\'') {
      inLiteral = true;
      result += c;
      ++i;
    } else if (c == u'-' && i + 1 < text.size() && text[i + 1] == u'-') {
      // A line comment is kept as it stands; its quotes open no literal.
      const size_t end = text.find_first_of(u"\r\n", i);
      const size_t stop = end == StringView::npos ? text.size() : end;
      result.append(text.substr(i, stop - i));
      i = stop;
    } else if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
      const size_t close = text.find(u"*/", i + 2);
      if (close == StringView::npos) {
        result.append(text.substr(i));
        break;
      }
      i = close + 2;
    } else {
      result += c;
      ++i;
    }
  }
  return result;
}

int FindSQLTerminator(StringView text, StringView terminator) {
  if (terminator.empty()) return 0;
  bool inLiteral = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\'') {
      inLiteral = !inLiteral;
      continue;
    }
    if (!inLiteral && text.compare(i, terminator.size(), terminator) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

TSDBSQLScript::TSDBSQLScript(TObject* owner)
    : FOwner(owner), FScript(std::make_unique<TXStringList>()), FDropList(std::make_unique<TXStringList>()) {}

TSDBSQLScript::~TSDBSQLScript() = default;

void TSDBSQLScript::SetScript(const TXStringList* lines) {
  if (lines == nullptr || lines == FScript.get()) {
    FScript->Clear();
    return;
  }
  FScript->Assign(lines);
}

void TSDBSQLScript::Notification(TObject* component) {
  if (component != nullptr && component == FQuery) FQuery = nullptr;
}

void TSDBSQLScript::ExecuteScript(const String& caption, bool showProgress) {
  Check(FQuery != nullptr, u"TSDBSQLScript: no query");
  FQuery->Lock();
  TScopeExit unlock([this] { FQuery->UnLock(); });
  ProcessScript(false, caption, showProgress);
}

namespace {

// Gives the progress window back whatever way the run ends.
struct TProgressScope {
  TProgressWaitForm* Form = nullptr;
  ~TProgressScope() {
    if (Form != nullptr) ReleaseProgressWaitForm();
  }
};

bool StartsWithSetTerm(const String& statement) {
  return statement.size() >= 9 && SameText(StringView(statement).substr(0, 9), u"set term ");
}

}  // namespace

void TSDBSQLScript::ProcessScript(bool checkOnly, const String& caption, bool showProgress) {
  Check(FQuery != nullptr, u"TSDBSQLScript: no query");
  TXStringList lines;
  lines.SetText(RemoveSQLBlockComments(FScript->Text()));
  FTerminator = u";";
  String statement;

  TProgressScope progress;
  if (showProgress) {
    progress.Form = ProgressWaitForm();
    progress.Form->ShowWait(caption, caption, false);
    progress.Form->StartProgress();
  }
  const int count = lines.Count();
  for (int i = 0; i < count; ++i) {
    const String& line = lines[i];
    if (line.empty()) continue;
    if (progress.Form != nullptr) progress.Form->SetProgress(static_cast<float>(i * 100.0 / count));
    statement = statement.empty() ? Trim(line) : Trim(statement + u" " + line);
    // Every terminator outside a literal ends one statement: each is sent alone.
    for (int at = FindSQLTerminator(statement, FTerminator); at > 0; at = FindSQLTerminator(statement, FTerminator)) {
      const String piece = statement.substr(0, at - 1);
      statement = Trim(StringView(statement).substr(at - 1 + FTerminator.size()));
      if (StartsWithSetTerm(piece)) {
        const size_t blank = piece.find(u' ', 9);
        FTerminator = piece.substr(9, blank == String::npos ? String::npos : blank - 9);
        Check(!FTerminator.empty(), u"TSDBSQLScript: empty terminator");
        continue;
      }
      HandleStatement(Trim(piece), checkOnly);
    }
  }
  // A statement without its terminator at the end is neither run nor reported.
}

void TSDBSQLScript::HandleStatement(const String& text, bool checkOnly) {
  String sql = text;
  const bool mayFail = !sql.empty() && sql[0] == u'?';
  if (mayFail) sql = Trim(StringView(sql).substr(1));
  FCurrentSQL = sql;
  if (!checkOnly && !Trim(sql).empty()) {
    try {
      FQuery->SetSQLText(sql);
      FQuery->ExecSQL();
      TSDBConnexion* cx = FQuery->GetConnexion();
      if (cx->InTransaction()) {
        cx->Commit();
        cx->StartTransaction();
      }
    } catch (const Exception& e) {
      if (!mayFail) {
        // The box's text goes to the error log when the program runs silently.
        ErrorDlg(MaskPasswordsInText(FQuery->SQLText()));
        throw;
      }
      SDBLogMessage(u"SQL script: failure ignored, " + e.ClassName() + u", " + e.Message() + u"\r\n" + sql);
      // The open transaction holds only the failed statement (each one is
      // committed): it goes, so that the next statement runs on a clean one.
      TSDBConnexion* cx = FQuery->GetConnexion();
      if (cx->InTransaction()) {
        cx->Rollback();
        cx->StartTransaction();
      }
    }
  }
  if (GenerateDropListForAllCreates) AddDropStatement(sql);
}

void TSDBSQLScript::AddDropStatement(const String& text) {
  const String s = AnsiLowerCase(text);
  if (s.compare(0, 7, u"create ") != 0) return;
  // 1-based positions: b is the first blank at or after the ninth character,
  // c the first blank at or after b + 2; the object part runs from the
  // eighth character up to c.
  const size_t b = s.find(u' ', 8);
  const size_t c = s.find(u' ', b == String::npos ? 1 : b + 2);
  const String part = s.substr(7, c == String::npos ? String::npos : c - 7);
  if (part.find(u" index") != String::npos) return;
  const String entry = Trim(u"drop " + part);
  if (Trim(part).empty() || FDropList->IndexOf(entry) >= 0) return;
  FDropList->Add(entry);
}

}  // namespace olvarn
