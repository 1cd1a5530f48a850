// The one deadline wait of the page's tests: polls `check` until it holds or
// the limit passes, and resolves with its first truthy answer. Answers come
// late on a loaded machine, so the default limit is generous; a passing
// check returns at once, so it costs nothing. The deadline is on the
// monotonic clock: a step of the wall clock while a test waits neither ends
// nor stretches the wait.
//
// `pauseMs` is the pause between two looks; `message` is the failure's text,
// or a function (it may be async) that gives it once the wait has failed, to
// name what was last seen.
export async function eventually(check, limitMs = 20000, { pauseMs = 10, message = "condition not met" } = {}) {
  const end = performance.now() + limitMs;
  while (performance.now() < end) {
    const answer = await check();
    if (answer) return answer;
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
  throw new Error(typeof message === "function" ? await message() : message);
}
