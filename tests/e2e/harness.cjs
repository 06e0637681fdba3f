// A small serial test runner for the browser walk. Tests run in the order they are declared; a
// group is a walk whose steps build on each other, so after a failed step the rest of its group is
// skipped (unless the group says its steps are independent), and after a failed step of a required
// group every later group is skipped too. The result
// goes to a Jest-style JSON report (numPassedTests, numFailedTests, numPendingTests, success) that
// the front-end test script summarises.
const fs = require('fs');
const path = require('path');

const groups = [];

/**
 * Declares a group of steps. opts.required: later groups need it to have passed;
 * opts.independent: a failed step does not skip the next ones.
 */
function group(name, opts, body) {
  if (typeof opts === 'function') [opts, body] = [{}, opts];
  const g = { name, required: !!opts.required, independent: !!opts.independent, before: null, steps: [] };
  groups.push(g);
  body({
    before(fn) { g.before = fn; },
    step(stepName, fn) { g.steps.push({ name: stepName, fn }); },
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/**
 * Runs every group. onFailure(title) is awaited after a failed step (for a screenshot). Writes the
 * report to reportPath and resolves to whether everything passed.
 */
async function run({ reportPath, stepTimeoutMs = 90_000, onFailure = async () => {} }) {
  const results = [];
  let blocked = '';
  const started = Date.now();
  for (const g of groups) {
    let skip = blocked ? `needs "${blocked}"` : '';
    if (!skip && g.before) {
      try {
        await withTimeout(Promise.resolve().then(g.before), stepTimeoutMs, `${g.name}: set-up`);
      } catch (err) {
        results.push({ title: `${g.name}: set-up`, status: 'failed', duration: 0, failureMessages: [errText(err)] });
        console.log(`  ✗ ${g.name}: set-up\n      ${errText(err).split('\n').join('\n      ')}`);
        await onFailure(`${g.name} set-up`).catch(() => {});
        skip = 'its set-up failed';
      }
    }
    for (const s of g.steps) {
      const title = `${g.name}: ${s.name}`;
      if (skip) {
        results.push({ title, status: 'pending', duration: 0, failureMessages: [] });
        console.log(`  - ${title} (skipped: ${skip})`);
        continue;
      }
      const t0 = Date.now();
      try {
        await withTimeout(Promise.resolve().then(s.fn), stepTimeoutMs, title);
        const duration = Date.now() - t0;
        results.push({ title, status: 'passed', duration, failureMessages: [] });
        console.log(`  ✓ ${title} (${(duration / 1000).toFixed(1)} s)`);
      } catch (err) {
        const duration = Date.now() - t0;
        results.push({ title, status: 'failed', duration, failureMessages: [errText(err)] });
        console.log(`  ✗ ${title} (${(duration / 1000).toFixed(1)} s)\n      ${errText(err).split('\n').join('\n      ')}`);
        await onFailure(title).catch(() => {});
        if (!g.independent) skip = `"${s.name}" failed`;
        if (g.required) blocked = g.name;
      }
    }
  }
  const count = (status) => results.filter((r) => r.status === status).length;
  const report = {
    numPassedTests: count('passed'),
    numFailedTests: count('failed'),
    numPendingTests: count('pending'),
    numTotalTests: results.length,
    success: count('failed') === 0 && count('pending') === 0,
    startTime: started,
    testResults: [{ name: 'e2e', assertionResults: results }],
  };
  if (reportPath) {
    fs.mkdirSync(path.dirname(reportPath), { recursive: true });
    fs.writeFileSync(reportPath, JSON.stringify(report, null, 2));
  }
  return report.success;
}

function errText(err) {
  if (!(err instanceof Error)) return String(err);
  // Playwright's messages carry a call log after the first lines; the first lines say what failed.
  return err.message.split('\n').slice(0, 6).join('\n');
}

/** Throws with message unless cond holds. */
function check(cond, message) {
  if (!cond) throw new Error(message);
}

module.exports = { group, run, check, withTimeout };
