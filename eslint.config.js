// The linter's rules for the suite's JavaScript: plain ES modules that run in the browser (the
// dashboard, the browser watcher). scripts/lint-js.sh runs it with no warning allowed.
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    ignores: [
      "build*/",
      "dist/",
      "node_modules/",
      // GJS modules for GNOME Shell, with that environment's own globals and style.
      "ov_wayland/gnome-shell-extension/",
    ],
  },
  js.configs.recommended,
  {
    files: ["**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: globals.browser,
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      eqeqeq: ["error", "always"],
      "no-var": "error",
      "prefer-const": "error",
      "no-shadow": "error",
      "no-implicit-coercion": ["error", { allow: ["!!"] }],
      "no-unused-vars": ["error", { args: "after-used", argsIgnorePattern: "^_" }],
      "object-shorthand": "error",
      "no-console": ["error", { allow: ["warn", "error"] }],
    },
  },
  {
    files: ["browser/**/*.js"],
    languageOptions: { globals: { ...globals.browser, ...globals.webextensions } },
  },
  {
    files: ["eslint.config.js"],
    languageOptions: { globals: globals.node },
  },
];
