// Runs one DOS session in DOSBox-X, which the npm package `emulators` ships
// as WebAssembly for Node, for tests/e2e/dos_session.py:
//
//   node run.js DRIVE CONF STALL_SECONDS TIMEOUT_SECONDS
//
// DRIVE is the session's drive C: as staged on the host (RUN.BAT, the
// program, a directory per run). Its files go into the emulator's own file
// system, the session's configuration (CONF, without its [autoexec]) runs
// C:\RUN.BAT, and afterwards every file is written back into DRIVE, so that
// the session reads the outcome as it does after DOSBox. The session ends
// when C:\OUT\DONE appears, when no run has ended (no new C:\OUT\*.ST) for
// STALL_SECONDS, or after TIMEOUT_SECONDS. Exit status: 0 done, 3 stopped.
"use strict";

const fs = require("fs");
const path = require("path");

require("emulators");
const emulators = globalThis.emulators;
emulators.pathPrefix = path.dirname(require.resolve("emulators")) + "/";

const [drive, confFile, stallArg, timeoutArg] = process.argv.slice(2);
const RUN_ENDED = "TEMVARO-RUN-ENDED";
const SESSION_DONE = "TEMVARO-SESSION-DONE";
const stallMs = Number(stallArg) * 1000;
const timeoutMs = Number(timeoutArg) * 1000;

function walk(dir, rel, files, emptyDirs, readOnly) {
  const entries = fs.readdirSync(dir, { withFileTypes: true });
  if (entries.length === 0 && rel !== "") emptyDirs.push(rel);
  for (const e of entries) {
    const r = rel === "" ? e.name : rel + "/" + e.name;
    if (e.isDirectory()) walk(path.join(dir, e.name), r, files, emptyDirs, readOnly);
    else if (e.isFile()) {
      files.push(r);
      if ((fs.statSync(path.join(dir, e.name)).mode & 0o222) === 0) readOnly.push(r);
    }
  }
}

function dosName(rel) {
  return "C:\\" + rel.split("/").join("\\");
}

// Every file of the emulator's drive C:, from its tree.
function filesOf(node, prefix, out) {
  for (const n of node.nodes || []) {
    const r = prefix === "" ? n.name : prefix + "/" + n.name;
    if (n.nodes === null) out.push(r);
    else if (r !== ".jsdos") filesOf(n, r, out);
  }
  return out;
}

(async () => {
  const files = [];
  const emptyDirs = [];
  const readOnly = [];
  walk(drive, "", files, emptyDirs, readOnly);
  // The emulator makes the directories of the files it is given; the empty
  // ones are made, and the files staged read-only given DOS's read-only
  // attribute, by a batch of its own before the session's.
  const mkdirs =
    emptyDirs.map((d) => "MD " + dosName(d) + "\r\n").join("") +
    readOnly.map((r) => "ATTRIB +R " + dosName(r) + "\r\n").join("");
  // Each file's bytes in an array of their own (a Buffer may share its memory).
  const bytes = (b) => new Uint8Array(b);
  const init = files.map((r) => ({ path: r, contents: bytes(fs.readFileSync(path.join(drive, r))) }));
  init.push({ path: "MKDIRS.BAT", contents: bytes(Buffer.from("@ECHO OFF\r\n" + mkdirs)) });
  // RUN.BAT with a mark on the console after each run's batch.
  const run = fs.readFileSync(path.join(drive, "RUN.BAT"), "latin1").split("\r\n");
  const marked = run.flatMap((l) => (l.startsWith("CALL ") ? [l, "ECHO " + RUN_ENDED] : [l]));
  init.find((e) => e.path === "RUN.BAT").contents = bytes(Buffer.from(marked.join("\r\n"), "latin1"));
  const conf =
    fs.readFileSync(confFile, "utf8") +
    "\n[autoexec]\nmount c .\nc:\ncall C:\\MKDIRS.BAT\ncall C:\\RUN.BAT\necho " +
    SESSION_DONE +
    "\n";
  init.push({ dosboxConf: conf, jsdosConf: { version: "8" } });

  const ci = await emulators.dosboxXNode(init);
  // Progress is read from the console, where each run's end is marked: the
  // emulator's files are read only once the session is over (reading them
  // while it runs can break it).
  const began = Date.now();
  let progress = began;
  let done = false;
  ci.events().onStdout((line) => {
    process.stdout.write(line + "\n");
    if (line.includes(RUN_ENDED)) progress = Date.now();
    if (line.includes(SESSION_DONE)) done = true;
  });
  for (;;) {
    await new Promise((r) => setTimeout(r, 200));
    const now = Date.now();
    if (done || now - progress > stallMs || now - began > timeoutMs) break;
  }
  ci.pause();
  await new Promise((r) => setTimeout(r, 200));
  // The drive as the session left it: a file it removed is removed here too.
  const left = filesOf(await ci.fsTree(), "", []);
  const kept = new Set(left);
  for (const r of files) {
    if (!kept.has(r)) fs.rmSync(path.join(drive, ...r.split("/")));
  }
  for (const r of left) {
    if (r === "MKDIRS.BAT") continue;
    const to = path.join(drive, ...r.split("/"));
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.writeFileSync(to, Buffer.from(await ci.fsReadFile(r)));
  }
  process.exit(done ? 0 : 3);
})().catch((e) => {
  console.error(e);
  process.exit(2);
});
