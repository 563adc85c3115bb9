// The packed tarball, installed into an empty folder as a user would, and used from there; and
// the fuzz corpora replayed through it: a refusal is an SctError, never a trap.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { samplePath, source, sctoolInfo, webBuild, workDir } from "./support.mjs";

test("npm install of the tarball gives a package that decodes from its own folder", () => {
  const tarballs = fs.readdirSync(webBuild).filter((name) => /^tessarine-sct-.*\.tgz$/.test(name));
  assert.equal(tarballs.length, 1, `one tarball in ${webBuild}: ${tarballs}`);
  const dir = workDir("install");
  fs.copyFileSync(path.join(webBuild, tarballs[0]), path.join(dir, tarballs[0]));
  fs.writeFileSync(path.join(dir, "package.json"), JSON.stringify({ name: "user", private: true, type: "module" }));
  execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", `./${tarballs[0]}`], { cwd: dir });
  const sample = samplePath("rgb");
  fs.writeFileSync(path.join(dir, "use.mjs"), `
    import { readFileSync } from "node:fs";
    import { info, decode, SctError } from "tessarine-sct";
    const bytes = readFileSync(${JSON.stringify(sample)});
    const image = await decode(bytes);
    let refusal;
    try { await decode(bytes.subarray(0, 100)); } catch (error) { refusal = error instanceof SctError && error.statusName; }
    console.log(JSON.stringify({ info: await info(bytes, { name: ${JSON.stringify(sample)} }),
                                 size: [image.width, image.height, image.data.length], refusal }));
  `);
  const out = JSON.parse(execFileSync("node", ["use.mjs"], { cwd: dir, encoding: "utf8" }));
  assert.deepEqual(out.info, sctoolInfo(sample));
  assert.deepEqual(out.size, [out.info.width, out.info.height, out.info.width * out.info.height * 4]);
  assert.equal(out.refusal, "RESULT_READ_FAILED");
  const types = path.join(dir, "node_modules", "tessarine-sct", "index.d.ts");
  assert.ok(fs.existsSync(types), "the types are installed");
  fs.rmSync(dir, { recursive: true });
});

test("the fuzz corpora: every file is listed, and decoded or refused, without a trap", async () => {
  const sct = await import(path.join(webBuild, "package", "index.js"));
  let files = 0;
  for (const harness of ["fuzz_probe", "fuzz_load"]) {
    for (const folder of ["corpus", "regressions"]) {
      const dir = path.join(source, "fuzz", folder, harness);
      if (!fs.existsSync(dir)) continue;
      for (const name of fs.readdirSync(dir)) {
        const bytes = fs.readFileSync(path.join(dir, name));
        files++;
        const listed = await sct.info(bytes);
        assert.equal(typeof listed.statusName, "string", name);
        for (const options of [{}, { partial: true }, { mode: "native", partial: true }, { layout: "padded" }]) {
          try {
            await sct.decode(bytes, options);
          } catch (error) {
            assert.ok(error instanceof sct.SctError, `${name} ${JSON.stringify(options)}: ${error}`);
          }
        }
      }
    }
  }
  assert.ok(files > 0, "the corpora are there");
});
