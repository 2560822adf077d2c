#!/usr/bin/env node
// Validates glTF and GLB files with the Khronos glTF validator (installed here by `make deps`).
// Prints one line per error or warning ("ERROR <file> <code> <pointer>: <message>", "WARNING ...")
// and one summary line per file ("<file>: <errors> errors, <warnings> warnings"). Exit status: 0
// when no file has an error, 1 when some file has one, 2 when the validator itself is missing or a
// file can't be read.
'use strict';
const fs = require('fs');
const path = require('path');

let validator;
try {
  validator = require('gltf-validator');
} catch (e) {
  console.error(`the glTF validator is not installed in ${__dirname} (make deps runs npm ci there): ${e.message}`);
  process.exit(2);
}

async function check(file) {
  const bytes = fs.readFileSync(file);
  const report = await validator.validateBytes(new Uint8Array(bytes), {
    uri: path.basename(file),
    maxIssues: 0,  // every issue
    externalResourceFunction: (uri) => new Promise((resolve, reject) => {
      fs.readFile(path.resolve(path.dirname(file), decodeURIComponent(uri)), (err, data) => {
        if (err) reject(err.toString());
        else resolve(new Uint8Array(data));
      });
    }),
  });
  const issues = report.issues;
  for (const m of issues.messages) {
    if (m.severity <= 1) {
      console.log(`${m.severity === 0 ? 'ERROR' : 'WARNING'} ${file} ${m.code} ${m.pointer || ''}: ${m.message}`);
    }
  }
  console.log(`${file}: ${issues.numErrors} errors, ${issues.numWarnings} warnings`);
  return issues.numErrors;
}

(async () => {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    console.error('usage: validate.js <file.gltf|file.glb>...');
    process.exit(2);
  }
  let errors = 0;
  for (const file of files) {
    try {
      errors += await check(file);
    } catch (e) {
      console.error(`${file}: not validated: ${e}`);
      process.exit(2);
    }
  }
  process.exit(errors > 0 ? 1 : 0);
})();
