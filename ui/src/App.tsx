// The root view is the shell.
export { App } from './shell/App';
