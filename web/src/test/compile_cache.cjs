// Loaded into each test worker (--require): keeps V8's compiled code of the packages' CommonJS modules
// (jsdom, React, the testing libraries) between the worker processes, which Vitest starts afresh for
// every test file. Without it each file compiles the same megabytes of JavaScript again.
//
// A module is compiled in Node's own wrapper under its own filename; V8 checks the cached data against
// the source and the flags and compiles from the source when they do not match. The data of a module is
// written by the first worker that compiled it without data, as that worker ends. The directory is keyed
// by Node's version; each file by the module's path and source.
'use strict';
const Module = require('node:module');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');

const dir = path.join(os.tmpdir(), `quillpost-web-code-cache-${process.version}-${process.arch}`);
const pending = [];
const compile = Module.prototype._compile;

function cacheFile(filename, content) {
  const hash = crypto.createHash('sha256').update(filename).update('\0').update(content).digest('hex');
  return path.join(dir, hash);
}

function requireFor(mod) {
  const require = (id) => mod.require(id);
  require.resolve = (request, options) => Module._resolveFilename(request, mod, false, options);
  require.resolve.paths = (request) => Module._resolveLookupPaths(request, mod);
  require.main = process.mainModule;
  require.extensions = Module._extensions;
  require.cache = Module._cache;
  return require;
}

Module.prototype._compile = function (content, filename) {
  if (!filename.includes(`${path.sep}node_modules${path.sep}`) || content.startsWith('#!')) {
    return compile.call(this, content, filename);
  }
  const file = cacheFile(filename, content);
  let cachedData;
  try {
    cachedData = fs.readFileSync(file);
  } catch {
    cachedData = undefined;
  }
  let script;
  try {
    script = new vm.Script(Module.wrap(content), {
      filename,
      // Columns of the first line as Node reports them, without the wrapper's text.
      columnOffset: -Module.wrapper[0].length,
      cachedData,
      importModuleDynamically: vm.constants.USE_MAIN_CONTEXT_DEFAULT_LOADER,
    });
  } catch {
    // Not a CommonJS script (an ES module that Node loads through require): Node's own way.
    return compile.call(this, content, filename);
  }
  if (cachedData === undefined || script.cachedDataRejected) pending.push({ script, file });
  const wrapper = script.runInThisContext({ displayErrors: true });
  return wrapper.call(this.exports, this.exports, requireFor(this), this, filename, path.dirname(filename));
};

// The worker is stopped with SIGTERM once its file has run: the code compiled by then, lazily compiled
// functions included, is what the next workers read.
// A file appears whole or not at all (written aside, then renamed), so workers running side by side
// never read part of one; a cache that cannot be written only leaves the next worker compiling.
function writeCaches() {
  if (pending.length === 0) return;
  try {
    fs.mkdirSync(dir, { recursive: true });
  } catch {
    return;
  }
  for (const { script, file } of pending.splice(0)) {
    const temporary = `${file}.${process.pid}`;
    try {
      fs.writeFileSync(temporary, script.createCachedData());
      fs.renameSync(temporary, file);
    } catch {
      fs.rmSync(temporary, { force: true });
    }
  }
}

process.once('SIGTERM', () => {
  writeCaches();
  process.exit(143);
});
process.once('beforeExit', writeCaches);
