// Light and dark themes, with the preference kept in local storage.
import { TEXT } from "../texts.js";
import { capitalise } from "./format.js";
import { state, THEME_CYCLE, THEME_STORAGE_KEY } from "./state.js";

const THEME_COLOURS = { dark: "#081012", light: "#101a1d" };

function prefersDark() {
  try {
    return Boolean(globalThis.matchMedia?.("(prefers-color-scheme: dark)").matches);
  } catch {
    return false;
  }
}

export function resolvedTheme(preference = state.themePreference, dark = prefersDark()) {
  if (preference === "light" || preference === "dark") return preference;
  return dark ? "dark" : "light";
}

export function nextPreference(preference) {
  const index = THEME_CYCLE.indexOf(preference);
  return THEME_CYCLE[(index + 1) % THEME_CYCLE.length];
}

export function themeLabel(preference = state.themePreference, dark = prefersDark()) {
  const names = TEXT.theme.names;
  const name = (p) => names[p] ?? capitalise(p);
  return TEXT.theme.label(name(preference), resolvedTheme(preference, dark), name(nextPreference(preference)));
}

export function applyTheme() {
  const root = document.documentElement;
  const theme = resolvedTheme();
  root.dataset.theme = theme;
  root.dataset.themePreference = state.themePreference;
  root.style.colorScheme = theme;
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute("content", THEME_COLOURS[theme]);
}

export function cycleTheme() {
  state.themePreference = nextPreference(state.themePreference);
  try {
    localStorage.setItem(THEME_STORAGE_KEY, state.themePreference);
  } catch {
    // The preference then lives only in this page.
  }
  applyTheme();
  const label = themeLabel();
  for (const toggle of document.querySelectorAll('[data-action="cycle-theme"]')) {
    toggle.setAttribute("aria-label", label);
    toggle.setAttribute("title", label);
  }
}

export function followPlatformTheme() {
  const query = globalThis.matchMedia?.("(prefers-color-scheme: dark)");
  query?.addEventListener?.("change", () => {
    if (state.themePreference === "system") applyTheme();
  });
}
