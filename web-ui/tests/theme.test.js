// @vitest-environment happy-dom
// Theme preference, its label and the cycle.
import { afterEach, expect, test } from "vitest";
import { resetState, state, storedThemePreference } from "../src/shell/state.js";
import { applyTheme, cycleTheme, nextPreference, themeLabel } from "../src/shell/theme.js";

afterEach(() => {
  localStorage.clear();
  resetState();
});

test.each([
  ["system", "light"],
  ["light", "dark"],
  ["dark", "system"],
])("cycling from %s gives %s", (from, to) => {
  expect(nextPreference(from)).toBe(to);
});

test.each([
  ["light", "light"],
  ["dark", "dark"],
  ["system", "system"],
  ["blue", "system"],
  [null, "system"],
])("stored value %s reads as %s", (stored, preference) => {
  if (stored !== null) localStorage.setItem("quvela-theme", stored);
  expect(storedThemePreference()).toBe(preference);
});

test.each([
  ["system", true, "Theme: System (dark active). Activate for Light."],
  ["system", false, "Theme: System (light active). Activate for Light."],
  ["light", true, "Theme: Light (light active). Activate for Dark."],
  ["dark", false, "Theme: Dark (dark active). Activate for System."],
])("label of %s (platform dark: %s)", (preference, dark, label) => {
  expect(themeLabel(preference, dark)).toBe(label);
});

test("cycling stores, applies and relabels the toggle without a render", () => {
  document.head.innerHTML = '<meta name="theme-color" content="#101a1d">';
  document.body.innerHTML = '<button data-action="cycle-theme" id="toggle"></button>';
  state.themePreference = "light";
  applyTheme();
  const toggle = document.getElementById("toggle");
  cycleTheme();
  expect(localStorage.getItem("quvela-theme")).toBe("dark");
  expect(document.documentElement.dataset.theme).toBe("dark");
  expect(document.documentElement.dataset.themePreference).toBe("dark");
  expect(document.querySelector('meta[name="theme-color"]').getAttribute("content")).toBe("#081012");
  expect(document.getElementById("toggle")).toBe(toggle);
  expect(toggle.getAttribute("aria-label")).toBe(themeLabel("dark"));
  expect(toggle.getAttribute("title")).toBe(toggle.getAttribute("aria-label"));
});
