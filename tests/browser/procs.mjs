// Child processes for the browser test: each one's output is kept (and
// written to an artefact log) so that the test can wait for a line.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

export class Proc {
  constructor(name, file, args, cwd, logDir) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.log = fs.createWriteStream(path.join(logDir, `${name}.log`));
    this.child = spawn(file, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let rest = "";
      stream.on("data", (chunk) => {
        this.log.write(chunk);
        rest += chunk.toString();
        const parts = rest.split("\n");
        rest = parts.pop();
        for (const line of parts) this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
  }

  // Resolves once `count` lines match `re` (the last of them).
  waitForLines(re, count, ms) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.filter((l) => re.test(l));
        if (found.length >= count) { clearTimeout(timer); resolve(found[count - 1]); return true; }
        return false;
      };
      const timer = setTimeout(() => reject(new Error(
        `${this.name}: fewer than ${count} lines matching ${re} within ${ms} ms:\n${this.lines.slice(-40).join("\n")}`)), ms);
      if (!check()) this.waiters.push(check);
    });
  }

  waitForLine(re, ms) {
    return this.waitForLines(re, 1, ms);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    await this.exited;
    this.log.end();
  }
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

export async function waitForPort(port, proc, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await portOpen(port)) return;
    if (proc.child.exitCode !== null) throw new Error(`${proc.name} exited:\n${proc.lines.join("\n")}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${proc.name}: port ${port} not open within ${ms} ms`);
}
