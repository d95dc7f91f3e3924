// ESLint's checks of the JavaScript: the front-end's modules and the frame's plain
// script, which run in the browser, and the tests and the benchmark, which run in Node
// (and hand code to the page). ESLint and its rule sets are installed by
// scripts/install-deps into the git-ignored .deps/eslint; scripts/lint runs it.
import { createRequire } from 'node:module';

const require = createRequire(new URL('./.deps/eslint/node_modules/', import.meta.url));
const js = require('@eslint/js');
const globals = require('globals');

export default [
  { ignores: ['assets/web/v1/vendor/', 'build/', 'build-*/', '.deps/', '.local/', 'static/', 'var/'] },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
      'no-unused-expressions': 'error',
    },
  },
  {
    files: ['assets/web/v1/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['assets/web/v1/frame.js'],
    languageOptions: { sourceType: 'script' },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
  {
    // What they hand to page.evaluate runs in the page and sees its names.
    files: ['tests/web/**/*.mjs', 'bench/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
