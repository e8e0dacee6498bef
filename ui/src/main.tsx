import { render } from 'preact';
import './styles/index.css';
import { App } from './App';
import { readKey } from './lib/storage';
import { chooseLanguage } from './lib/texts';

document.documentElement.lang = chooseLanguage(readKey('pm.lang'), navigator.languages ?? [navigator.language]);
render(<App />, document.getElementById('root')!);
