// The error log: the one journal every program appends to.
//
// Callers hand an entry (kind, summary, details) to LogRequest, which passes it
// to every registered log-request procedure, in order of registration. The file
// writer (WriteErrorLogLine) is the procedure ConfigureErrorLog registers.
//
// One record of the file: "dd/mm/yy - hh:nn:ss - <program path> - <kind> -
// <summary>[ - <details>]" followed by exactly one CR LF, in the system code
// page. Details may hold line breaks, so a record may span several lines.
//
// Kinds: "APP" (start and stop), "MSG", "ERR" (errors shown to the user) and
// "EXC" (exceptions).
//
// Nothing here raises: a record that cannot be written is dropped silently.
// Nothing here links window code; the dialogs live behind core/app_services.h.
#pragma once

#include <initializer_list>
#include <vector>

#include "core/exceptions.h"
#include "core/file_utils.h"
#include "core/types.h"
#include "core/variant.h"

namespace olvarn {

// A log-request procedure: a plain function. Every caller of the system passes
// an empty attachment list; the file writer ignores it.
using TLogRequestProcedure = void (*)(const String& entryClass, const String& summary,
                                      const String& details,
                                      const std::vector<RawByteString>& attachments);

// Appends a procedure to the process-wide list; the same procedure may be
// registered twice and is then called twice.
void RegisterLogRequestProcedure(TLogRequestProcedure proc);
// Removes every registration of the procedure (tests, and a writer that goes away).
void UnregisterLogRequestProcedure(TLogRequestProcedure proc);

// Calls every registered procedure with the same arguments. Without any
// procedure nothing happens. Exceptions of a procedure are swallowed.
void LogRequest(const String& entryClass, const String& summary, const String& details,
                const std::vector<RawByteString>& attachments);
void LogRequest(const String& entryClass, const String& summary, const String& details = {});

// While suspended (nesting count above zero) the logging entry points below do
// nothing. LogRequest itself is not affected.
void SuspendLogging();
void ResumeLogging();
bool LoggingSuspended();

// The file writer: its target file and rotation size in whole megabytes
// (values below 1 become 1). An empty file name makes the writer drop records.
void SetErrorLogFile(const String& fileName, int32_t rotateSizeMB);
// How long the writer waits for another process's lock on the file before it
// appends without it (default 3000 ms).
void SetErrorLogLockTimeout(int32_t milliseconds);
// The current target of the file writer (empty before ConfigureErrorLog).
String ErrorLogFileName();
int32_t ErrorLogRotateSizeMB();

// The file writer, a TLogRequestProcedure. Appends one record under an
// in-process lock and an exclusive lock on the file shared with every other
// process writing it; rotates the file to "<path>.yyyymmdd-hhnnss.bak" once it
// holds more whole megabytes than the rotation size. Never overwrites an
// existing backup. Never raises.
void WriteErrorLogLine(const String& entryClass, const String& summary, const String& details,
                       const std::vector<RawByteString>& attachments);

// The bytes of one record as WriteErrorLogLine writes it, for the given time:
// UTF-8, or the system code page for a log that older versions began in it
// (TextLogEncodingOf, core/file_utils.h).
RawByteString BuildErrorLogRecord(TDateTime when, const String& entryClass, const String& summary,
                                  const String& details, TTextLogEncoding encoding = TTextLogEncoding::Utf8);

// Kind "MSG". LogMsg is the same routine under a second name.
void LogMessage(const String& text, const String& details = {});
void LogMsg(const String& text, const String& details = {});
// Kind "MSG" without details; the text is Format(format, args). A format that
// does not fit its arguments is logged as the bare format with the error as
// details rather than raised: logging never fails its caller.
void LogMessageFmt(StringView format, std::initializer_list<Variant> args);
void LogMessageFmt(StringView format, const std::vector<Variant>& args);
// Kind "EXC": summary the class name, details the message followed by CR LF
// and the context when one is given.
void LogException(const Exception& e, const String& context = {});
void LogException(const std::exception& e, const String& context = {});
void LogException(std::exception_ptr e, const String& context = {});

// Where ConfigureErrorLog reads its settings. By default the program's
// settings file ([Error.log] Path, Name, RotateSizeMB) and the machine registry
// under Software\Olvarn (ErrorLogPath, ErrorLogRotateSizeMB); tests and hosts
// may replace either reader. A null member falls back to the default.
struct TErrorLogSettingsReaders {
  // (section, key, default) of the program's settings file.
  String (*ReadSettings)(const String& section, const String& key, const String& def) = nullptr;
  // (value name, default) under HKEY_LOCAL_MACHINE\Software\Olvarn.
  String (*ReadMachineRegistry)(const String& valueName, const String& def) = nullptr;
  // The program's version text for the start record.
  String (*ApplicationVersion)() = nullptr;
};
void SetErrorLogSettingsReaders(const TErrorLogSettingsReaders& readers);

// Reads the configuration once, sets the writer's file and registers
// WriteErrorLogLine (once, however often it is called). A configured folder
// that is missing or not writable leads to the fallback folder, which is per
// user (a private 0700 folder below the temporary folder, else the user's data
// folder), and one "MSG" record naming the faulty setting.
void ConfigureErrorLog();

// The programs of the product family that never write start and stop records
// (lower-case file names). Empty by default.
void SetSkipStartStopPrograms(const std::vector<String>& lowerCaseNames);
// True when this program writes no "APP" records: its file name is one of the
// list above, or a marker file "<program path without extension>.skipstartstoplog" exists.
bool SkipStartStopLog();

// The start and stop records ("APP"), unless SkipStartStopLog().
void LogApplicationStartup();
void LogApplicationShutdown();

// Clears the procedure list and the file path (end of the program, tests).
void FinalizeErrorLog();

}  // namespace olvarn
