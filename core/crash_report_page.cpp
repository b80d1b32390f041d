// The crash page template. What a reader needs stands in it as plain HTML
// ("?TIME?", "?SUMMARY?", "?RAW?", escaped), so that the page says what
// happened and where it is kept without its script too. The script receives
// the page settings and the report as object literals: "?SETTINGS?" and
// "?REPORT?" are replaced by JSON texts whose strings escape '<', '>' and
// '&', so neither can end the script element. Every report value the script
// shows reaches the page through textContent, never as markup. What only the
// script can do (the tabs, the upload and its two outcomes) is hidden until
// the script shows it.
#include "core/crash_report.h"

namespace olvarn {

namespace {

// The raw string ends only at the ")PAGE" delimiter, so the markup and script keep their quotes,
// backslashes and line breaks as written. In the script, report() takes the report object and
// shows its time through timeText, which gives the NA mark for a missing or invalid timestamp. It
// fills each table from a fixed list of field names, and hides the Forms or ClickTrace tab when
// that list is not an array. upload() sets up the button only when settings.uploadUrl is set; a
// failed request or a non-2xx answer shows the error box.
const char kTemplate[] = R"PAGE(<!DOCTYPE html>
<html lang="en" class="notranslate" translate="no">
<head>
<meta charset="utf-8">
<meta name="google" content="notranslate">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Crash report</title>
<style>
[hidden] { display: none !important; }
body { font-family: sans-serif; margin: 0; background: #f4f4f4; color: #222; }
#page { max-width: 1024px; margin: 0 auto; padding: 12px 16px; background: #fff; }
h1 { font-size: 22px; margin: 8px 0 12px 0; }
h2 { font-size: 17px; margin: 16px 0 6px 0; }
button { background: #0276FF; color: #fff; border: 0; border-radius: 4px; padding: 7px 14px;
  font-size: 14px; cursor: pointer; }
#upload { margin: 4px 0 12px 0; }
#uploaded { margin: 4px 0 12px 0; line-height: 2em; }
#uploadError { color: #fff; background: #d9534f; padding: 6px 10px; margin: 4px 0 12px 0; }
#tabs { display: flex; border-bottom: 1px solid #ccc; }
.tab { padding: 7px 14px; cursor: pointer; border: 1px solid transparent; border-bottom: 0;
  margin-bottom: -1px; }
.tab.active { border-color: #ccc; background: #fff; font-weight: bold; }
.panel { display: none; padding: 8px 0; }
.panel.active { display: block; }
table { border-collapse: collapse; width: 100%; }
td, th { border: 1px solid #ddd; padding: 4px 8px; text-align: left; vertical-align: top; }
td.name { width: 25%; font-weight: bold; background: #fafafa; }
pre { margin: 0; white-space: pre-wrap; word-break: break-word; font-family: monospace; }
#raw { background: #fafafa; border: 1px solid #ddd; padding: 8px; }
.jname { font-weight: bold; }
.jstring { color: #3c763d; }
.jnumber { color: #31b0d5; }
.jliteral { color: #8a6d3b; }
</style>
</head>
<body>
<div id="page">
<h1>Crash Report <span id="reportTime">?TIME?</span></h1>
<table id="essentials">
?SUMMARY?</table>
<button id="upload" type="button" hidden>Upload Report to Olvarn</button>
<div id="uploaded" hidden>Report successfully uploaded as <b id="reportCode"></b>
<button id="copy" type="button">Copy</button> on <span id="reportDate"></span><br>
Please mention this code in a mail to <a id="mail"></a> for further assistance.</div>
<div id="uploadError" hidden>Failed to upload error :/</div>
<noscript><h2>Raw Report</h2><pre>?RAW?</pre></noscript>
<div id="tabs" hidden>
<div class="tab active" data-page="summary">Summary</div>
<div class="tab" data-page="system">System</div>
<div class="tab" data-page="forms" id="formsTab">Forms</div>
<div class="tab" data-page="clicks" id="clicksTab">ClickTrace</div>
<div class="tab" data-page="raw">Raw Report</div>
</div>
<div id="panels" hidden>
<div class="panel active" id="summary">
<h2>Application</h2><table id="appTable"></table>
<h2>Exception</h2><table id="excTable"></table>
</div>
<div class="panel" id="system">
<h2>Operating System</h2><table id="osTable"></table>
<h2>User Session</h2><table id="sessionTable"></table>
</div>
<div class="panel" id="forms"><table id="formsTable"></table></div>
<div class="panel" id="clicks"><table id="clicksTable"></table></div>
<div class="panel" id="raw"><pre id="rawReport"></pre></div>
</div>
</div>
<script>
"use strict";
var settings = ?SETTINGS?;
var NA = "\u207F/\u2090";

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function shown(v) {
  if (v === undefined || v === null || v === "") return NA;
  return String(v);
}

function fillTable(table, obj, names, preNames) {
  obj = obj || {};
  names.forEach(function (n) {
    var tr = el("tr");
    tr.appendChild(el("td", "name", n));
    var td = el("td");
    if (preNames && preNames.indexOf(n) >= 0) td.appendChild(el("pre", "", shown(obj[n])));
    else td.textContent = shown(obj[n]);
    tr.appendChild(td);
    table.appendChild(tr);
  });
}

function fillList(tabId, table, list, columns) {
  if (!Array.isArray(list)) {
    document.getElementById(tabId).style.display = "none";
    return;
  }
  var head = el("tr");
  columns.forEach(function (c) { head.appendChild(el("th", "", c)); });
  table.appendChild(head);
  list.forEach(function (item) {
    var tr = el("tr");
    columns.forEach(function (c) { tr.appendChild(el("td", "", shown(item ? item[c] : undefined))); });
    table.appendChild(tr);
  });
}

function rawToken(parent, text) {
  var re = /("(?:\\.|[^"\\])*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b/g;
  var last = 0, m;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) parent.appendChild(document.createTextNode(text.substring(last, m.index)));
    if (m[1] !== undefined) {
      if (m[2] !== undefined) {
        parent.appendChild(el("span", "jname", m[1]));
        parent.appendChild(document.createTextNode(m[2]));
      } else {
        parent.appendChild(el("span", "jstring", m[1]));
      }
    } else if (m[3] !== undefined) {
      parent.appendChild(el("span", "jnumber", m[3]));
    } else {
      parent.appendChild(el("span", "jliteral", m[4]));
    }
    last = re.lastIndex;
  }
  if (last < text.length) parent.appendChild(document.createTextNode(text.substring(last)));
}

function pad(n, w) { n = String(n); while (n.length < w) n = "0" + n; return n; }

function timeText(ms) {
  var d = new Date(ms);
  if (isNaN(d.getTime())) return NA;
  return d.getFullYear() + "-" + pad(d.getMonth() + 1, 2) + "-" + pad(d.getDate(), 2) + " " +
    pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2);
}

function upload(data) {
  var button = document.getElementById("upload");
  if (!settings.uploadUrl) return;
  button.hidden = false;
  button.addEventListener("click", function () {
    fetch(settings.uploadUrl, {
      method: "POST", mode: "cors",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(data)
    }).then(function (r) {
      if (!r.ok) throw new Error(String(r.status));
      return r.json();
    }).then(function (answer) {
      var code = String(answer.uuid);
      button.hidden = true;
      document.getElementById("uploadError").hidden = true;
      document.getElementById("reportCode").textContent = code;
      document.getElementById("reportDate").textContent = timeText(Number(answer.ts) * 1000);
      var mail = document.getElementById("mail");
      mail.textContent = settings.supportMail || NA;
      mail.href = "mailto:" + encodeURIComponent(settings.supportMail || "") +
        "?subject=Tavor%20crash%20report%20" + encodeURIComponent(code) +
        "&body=Crash%20report:%20" + encodeURIComponent(code) +
        "%0d%0a%0d%0a...enter details here...";
      document.getElementById("uploaded").hidden = false;
      var copy = document.getElementById("copy");
      copy.onclick = function () {
        navigator.clipboard.writeText(code).then(function () {
          copy.textContent = "Copied!";
          setTimeout(function () { copy.textContent = "Copy"; }, 750);
        });
      };
    }).catch(function () {
      document.getElementById("uploadError").hidden = false;
    });
  });
}

function report(data) {
  data = data || {};
  var when = timeText(data.Timestamp);
  document.title = "Crash report " + when;
  document.getElementById("reportTime").textContent = when;
  document.getElementById("tabs").hidden = false;
  document.getElementById("panels").hidden = false;
  fillTable(document.getElementById("appTable"), data.Application,
    ["ExeName", "Version", "CommandLine", "LaunchDateTime"]);
  fillTable(document.getElementById("excTable"), data.Exception,
    ["DateTime", "Class", "Message"], ["Message"]);
  fillTable(document.getElementById("osTable"), data.OperatingSystem,
    ["Version", "VersionNumber", "ProductType", "Build"]);
  fillTable(document.getElementById("sessionTable"), data.UserSession,
    ["UserName", "ComputerName", "DomainName", "TSESession", "TSEComputerName"]);
  fillList("formsTab", document.getElementById("formsTable"), data.Forms,
    ["ClassName", "Visible", "Caption"]);
  fillList("clicksTab", document.getElementById("clicksTable"), data.ClickTrace,
    ["time", "type", "class", "text"]);
  rawToken(document.getElementById("rawReport"), JSON.stringify(data, null, 4));
  var tabs = document.querySelectorAll(".tab");
  tabs.forEach(function (t) {
    t.addEventListener("click", function () {
      tabs.forEach(function (o) { o.classList.remove("active"); });
      document.querySelectorAll(".panel").forEach(function (p) { p.classList.remove("active"); });
      t.classList.add("active");
      document.getElementById(t.getAttribute("data-page")).classList.add("active");
    });
  });
  upload(data);
}

report(?REPORT?);
</script>
</body>
</html>)PAGE";

}  // namespace

// Copies kTemplate into a new string on every call, adding a CR before each LF. The ?TIME?,
// ?SUMMARY?, ?RAW?, ?SETTINGS? and ?REPORT? marks are left in the result as they are.
RawByteString CrashReportTemplate() {
  // The template's lines joined with CR LF.
  RawByteString out;
  // sizeof also counts the closing NUL. The 400 spare bytes cover one added CR per line, and the
  // template has fewer than 400 lines, so the appends below stay within the reserved capacity.
  out.reserve(sizeof kTemplate + 400);
  // Stops at the first NUL, which is the array's terminator, since the template text holds none.
  for (const char* p = kTemplate; *p; ++p) {
    // Example: "<title>Crash report</title>\n" comes out as "<title>Crash report</title>\r\n". A
    // CR already in the text is copied unchanged, because only LF gets one added.
    if (*p == '\n') out += '\r';
    // Every byte, the LF included, is copied after any added CR, so each line break comes out as
    // CR then LF.
    out += *p;
  }
  // The result is one byte longer than the template text for each line break.
  return out;
}

}  // namespace olvarn
