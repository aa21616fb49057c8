// The page's record types against JSON that the native side writes: sample programs print records
// with the native writers, and the TypeScript compiler checks each sample as an object literal of
// the page's type, so a key the type does not declare, a key it requires that the native side
// leaves out, a value of another JSON type or an unknown wire string is a compile error.

import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import type { SessionConfig } from "../../src/api";
import { MANUAL_TARGET, applyPrefs, sessionConfigFor, toPrefs, type Target } from "../../src/model";

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const repoDir = path.resolve(pageDir, "../../..");

type Samples = Record<string, unknown[]>;

// The program named by the environment (CTest sets it), else the one of the default build.
function samplesProgram(variable: string, fallback: string): string | undefined {
  const named = process.env[variable];
  if (named) return named;
  const built = path.join(repoDir, "build/default", fallback);
  return existsSync(built) ? built : undefined;
}

function readSamples(program: string): Samples {
  return JSON.parse(execFileSync(program, { encoding: "utf8", timeout: 30_000 })) as Samples;
}

interface Check {
  /** The module whose type each sample is checked against, as the page imports it. */
  module: string;
  type: string;
  sample: unknown;
}

interface Compiled {
  /** Compiler messages per check, in check order. */
  errors: string[][];
  /** The interfaces (records) that each module exports. */
  exported: Map<string, Set<string>>;
}

// Compiles one file inside the page project that declares every check on a line of its own.
function compile(checks: Check[]): Compiled {
  const modules = [...new Set(checks.map((c) => c.module))];
  const alias = new Map(modules.map((m, i) => [m, `M${i}`]));
  const lines = modules.map((m) => `import type * as ${alias.get(m)} from ${JSON.stringify(m)};`);
  const first = lines.length;
  checks.forEach((c, i) => lines.push(`export const s${i}: ${alias.get(c.module)}.${c.type} = ${JSON.stringify(c.sample)};`));
  const fileName = path.join(pageDir, "src", "__native_samples__.ts");
  const source = lines.join("\n");

  const config = ts.getParsedCommandLineOfConfigFile(path.join(pageDir, "tsconfig.json"), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (d) => {
      throw new Error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
    },
  })!;
  const host = ts.createCompilerHost(config.options);
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (name, language, ...rest) =>
    name === fileName ? ts.createSourceFile(name, source, language) : getSourceFile(name, language, ...rest);
  const fileExists = host.fileExists.bind(host);
  host.fileExists = (name) => name === fileName || fileExists(name);
  const program = ts.createProgram([fileName], config.options, host);
  const file = program.getSourceFile(fileName)!;

  const errors: string[][] = checks.map(() => []);
  for (const d of [...program.getSyntacticDiagnostics(file), ...program.getSemanticDiagnostics(file)]) {
    const line = file.getLineAndCharacterOfPosition(d.start ?? 0).line - first;
    const text = ts.flattenDiagnosticMessageText(d.messageText, "\n");
    if (line < 0 || line >= checks.length) throw new Error(`the check file does not compile: ${text}`);
    errors[line].push(text);
  }

  const checker = program.getTypeChecker();
  const exported = new Map<string, Set<string>>();
  for (const statement of file.statements) {
    if (!ts.isImportDeclaration(statement) || !ts.isStringLiteral(statement.moduleSpecifier)) continue;
    const symbol = checker.getSymbolAtLocation(statement.moduleSpecifier);
    const names = symbol ? checker.getExportsOfModule(symbol) : [];
    exported.set(
      statement.moduleSpecifier.text,
      new Set(names.filter((s) => s.flags & ts.SymbolFlags.Interface).map((s) => s.name)),
    );
  }
  return { errors, exported };
}

const protocolProgram = samplesProgram("LUMORA_PROTOCOL_SAMPLES", "packages/protocol/lumora_protocol_samples");
const pageProgram = samplesProgram("LUMORA_PAGE_SAMPLES", "lumora_page_samples");

// Each must fail to compile: they show that the check sees each kind of mismatch.
const faults: [string, (samples: Samples) => Check][] = [
  [
    "a key the type does not declare",
    (p) => ({ module: "@lumora/protocol", type: "HelloPayload", sample: { ...(p.HelloPayload[0] as object), extra: 1 } }),
  ],
  [
    "a key nested deeper that the type does not declare",
    (p) => {
      const hello = p.HelloPayload[0] as { capabilities: object };
      return { module: "@lumora/protocol", type: "HelloPayload", sample: { ...hello, capabilities: { ...hello.capabilities, maxBitrate: 1 } } };
    },
  ],
  [
    "a required key left out",
    (p) => {
      const { decoder: _decoder, ...stats } = p.StatsPayload[0] as { decoder: string };
      return { module: "@lumora/protocol", type: "StatsPayload", sample: stats };
    },
  ],
  [
    "null where the type has none",
    (p) => ({ module: "@lumora/protocol", type: "PeerInfo", sample: { ...(p.PeerInfo[0] as object), platform: null } }),
  ],
  [
    "a number where the type has text",
    (p) => ({ module: "@lumora/protocol", type: "ErrorPayload", sample: { ...(p.ErrorPayload[0] as object), code: 404 } }),
  ],
  [
    "an unknown wire string",
    (p) => ({ module: "@lumora/protocol", type: "ControlPayload", sample: { ...(p.ControlPayload[0] as object), cmd: "volume_set" } }),
  ],
];

// Each check runs the sample programs and a whole compiler pass, which takes several seconds on a
// loaded machine.
const COMPILE_TIMEOUT_MS = 60_000;

describe.skipIf(!protocolProgram || !pageProgram)("the page's types accept the JSON the native side writes", { timeout: COMPILE_TIMEOUT_MS }, () => {
  it("for every record of the protocol and every page record the native side has", () => {
    const protocol = readSamples(protocolProgram!);
    const page = readSamples(pageProgram!);
    const checks: Check[] = [];
    for (const [module, samples] of [
      ["@lumora/protocol", protocol],
      ["./api", page],
    ] as const) {
      for (const [type, list] of Object.entries(samples)) {
        expect(list.length, `${type} has samples`).toBeGreaterThan(0);
        for (const sample of list) checks.push({ module, type, sample });
      }
    }
    const faulty = faults.map(([, make]) => make(protocol));
    const { errors, exported } = compile([...checks, ...faulty]);

    const refused = checks
      .map((c, i) => ({ check: `${c.type} ${JSON.stringify(c.sample)}`, errors: errors[i] }))
      .filter((r) => r.errors.length > 0);
    expect(refused).toEqual([]);
    faults.forEach(([name], i) => expect(errors[checks.length + i], name).not.toEqual([]));

    // Every record the protocol declares is checked, and nothing is checked that it does not declare.
    expect(Object.keys(protocol).sort()).toEqual([...exported.get("@lumora/protocol")!].sort());
  });
});

describe.skipIf(!pageProgram)("the native default configuration through the page model", () => {
  it("keeps every key the page does not know", () => {
    const configs = readSamples(pageProgram!).SessionConfig as SessionConfig[];
    const defaults = configs[0];
    expect(defaults).toHaveProperty("es_stream_port");
    expect(defaults.stream).toHaveProperty("ice_servers");
    const receiver: Target = { kind: "receiver", receiver: { id: "r", name: "R", host: "10.0.0.2", port: 47000 } };
    const stored = JSON.stringify(toPrefs(defaults, MANUAL_TARGET));
    expect(applyPrefs(defaults, stored)).toStrictEqual({ config: defaults, target: "manual" });
    for (const config of configs) {
      const started = sessionConfigFor(config, receiver);
      const mode = config.mode.mode === "lan" ? { ...config.mode, tls: false } : config.mode;
      expect(started).toStrictEqual({ ...config, mode, tv: null });
    }
  });
});
