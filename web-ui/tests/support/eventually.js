// The one deadline wait of the page's tests: polls `check` until it holds or
// the limit passes. Answers come late on a loaded machine, so the default
// limit is generous; a passing check returns at once, so it costs nothing.
// The deadline is on the monotonic clock: a step of the wall clock while a
// test waits neither ends nor stretches the wait.
export async function eventually(check, limitMs = 20000) {
  const end = performance.now() + limitMs;
  while (performance.now() < end) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error("condition not met");
}
